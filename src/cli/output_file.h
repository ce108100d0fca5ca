// The rules every command that writes a file follows, in one place:
//  - never over one of its inputs: the same file by device and inode, so a
//    symbolic or hard link to an input is refused too;
//  - never over an existing file unless forced (-f), as `flac -d` does;
//  - never a half-written file under the final name: the output is written
//    nameless (O_TMPFILE; where the file system has none, under a hidden
//    temporary name beside it), synced, and only then given its name, so a
//    failure or a kill leaves whatever stood there before, or nothing.
// "-" is standard output. An existing character device or FIFO (/dev/null, a
// pipe) is written to directly: it holds no file to lose.
//
// Plain POSIX and the C++ library only, so that the tools can use it too.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace cli {

// Makes the folder and those above it that are missing; false, with the
// reason, when one cannot be made or a name on the way is not a folder.
bool make_folders(const std::string &dir, std::string &error);

class OutputFile {
public:
    OutputFile() = default;
    ~OutputFile(); // discards unless committed
    OutputFile(const OutputFile &) = delete;
    OutputFile &operator=(const OutputFile &) = delete;

    // Checks the rules for `path` against `inputs` and opens the output.
    // False, with a one-line reason naming the file, when it must not or
    // cannot be written; nothing is created then.
    bool open(const std::string &path, const std::vector<std::string> &inputs, bool force, std::string &error);

    // The stream to write to (standard output for "-").
    FILE *stream() const { return f_; }
    bool is_stdout() const { return kind_ == Kind::Stdout; }
    // The path given, or "standard output".
    const std::string &name() const { return name_; }

    // Flushes and syncs the output and gives it its name, replacing an
    // existing file only when forced. False, with the reason, when any of it
    // fails: the output is then discarded and the name keeps what it held.
    bool commit(std::string &error);
    // Throws away what was written; the final name is not touched.
    void discard();

    // For tests: write under a temporary name even where the file system
    // offers nameless files.
    static void set_named_temporaries(bool on);

private:
    enum class Kind { None, Stdout, Direct, Unnamed, Named };
    Kind kind_ = Kind::None;
    FILE *f_ = nullptr;
    std::string name_, final_, temp_, dir_;
    bool force_ = false, replacing_ = false;
    unsigned replaced_mode_ = 0;
};

} // namespace cli
