// SPDX-License-Identifier: BSD-2-Clause
// Every source file of the tree says its licence in its first line (after
// a script's "#!" line), as LICENSE gives it.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

const char kLine[] = "SPDX-License-Identifier: BSD-2-Clause";

bool is_source(const std::string &name)
{
    auto ends = [&](const char *e) {
        const std::string s(e);
        return name.size() >= s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0;
    };
    return ends(".cc") || ends(".h") || ends(".c") || ends(".sh") || ends(".py") || ends(".cmake") ||
           name == "CMakeLists.txt";
}

void walk(const std::string &dir, std::vector<std::string> &out)
{
    DIR *d = opendir(dir.c_str());
    if (!d)
        return;
    while (dirent *e = readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == ".." || name == "regressions")
            continue;
        const std::string path = dir + "/" + name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode))
            walk(path, out);
        else if (S_ISREG(st.st_mode) && is_source(name))
            out.push_back(path);
    }
    closedir(d);
}

TEST(Licence, EverySourceFileBeginsWithItsSpdxLine)
{
    const std::string root = SOURCE_TREE;
    std::vector<std::string> files;
    for (const char *part : {"include", "src", "tests", "tools", "fuzz", "bench", "scripts", "cmake"})
        walk(root + "/" + part, files);
    files.push_back(root + "/CMakeLists.txt");
    files.push_back(root + "/.ci/run");
    ASSERT_GT(files.size(), 100u) << "the tree was not found at " << root;
    for (const std::string &f : files) {
        std::ifstream in(f);
        std::string first, second;
        std::getline(in, first);
        std::getline(in, second);
        const std::string &line = first.rfind("#!", 0) == 0 ? second : first;
        EXPECT_NE(line.find(kLine), std::string::npos) << f << " begins \"" << line << "\"";
    }
}

} // namespace
