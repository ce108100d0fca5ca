// SPDX-License-Identifier: BSD-2-Clause
// Runs a fuzz target's entry on every file named, or every file in every
// folder named, so inputs a fuzzer once found are replayed by the ordinary
// test suite without libFuzzer.
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

static int replay_file(const std::string &path)
{
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) {
        fprintf(stderr, "replay: cannot read %s\n", path.c_str());
        return 1;
    }
    std::vector<uint8_t> b;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        b.insert(b.end(), buf, buf + n);
    fclose(f);
    LLVMFuzzerTestOneInput(b.data(), b.size());
    return 0;
}

int main(int argc, char **argv)
{
    int inputs = 0, errors = 0;
    for (int i = 1; i < argc; i++) {
        struct stat st;
        if (stat(argv[i], &st) != 0)
            continue; // an absent folder (no shared fixtures) has nothing to replay
        if (!S_ISDIR(st.st_mode)) {
            errors += replay_file(argv[i]);
            inputs++;
            continue;
        }
        DIR *d = opendir(argv[i]);
        while (dirent *e = d ? readdir(d) : nullptr) {
            std::string p = std::string(argv[i]) + "/" + e->d_name;
            if (stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                errors += replay_file(p);
                inputs++;
            }
        }
        if (d)
            closedir(d);
    }
    printf("replayed %d inputs\n", inputs);
    return errors ? 1 : 0;
}
