/* SPDX-License-Identifier: BSD-2-Clause */
// The rules every command that writes a file follows, in one place:
//  - never over one of its inputs: the same file by device and inode, so a
//    symbolic or hard link to an input is refused too;
//  - never over an existing file unless forced (-f), as `flac -d` does;
//  - never a half-written file under the final name: the output is written
//    nameless (O_TMPFILE; where the file system has none, under a hidden
//    temporary name beside it), synced, and only then given its name, so a
//    failure or a kill leaves whatever stood there before, or nothing.
//  - never through a symbolic link at the final name: it is an existing
//    name like any other, and -f replaces the link itself, not what it
//    leads to.
// "-" is standard output. An existing character device or FIFO (/dev/null, a
// pipe, also behind a link such as /dev/stdout) is written to directly: it
// holds no file to lose.
//
// Plain POSIX and the C++ library only, so that the tools can use it too.
#pragma once

#include <cstdio>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace cli {

// Makes the folder and those above it that are missing; false, with the
// reason, when one cannot be made or a name on the way is not a folder.
bool make_folders(const std::string &dir, std::string &error);
// Syncs a folder, so that a name made or removed in it survives a power
// loss; false when that failed.
bool sync_folder(const std::string &dir);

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

    // The stream to write to (standard output for "-"). A file is open for
    // reading too: what was written can be read back before it is named.
    FILE *stream() const { return f_; }
    // A stream of its own on what was written so far, from its start, for
    // reading it back (null where the output is not a file); the caller
    // closes it. It shares the file's position with stream().
    FILE *read_back() const;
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

    // From now on a signal that ends the program (SIGINT, SIGTERM, SIGHUP,
    // SIGQUIT, SIGPIPE) first removes the temporaries under way, of which
    // there may be `slots` at once; a nameless output needs none. Call once,
    // before the outputs are opened.
    static void remove_temporaries_on_signals(size_t slots);

private:
    enum class Kind { None, Stdout, Direct, Unnamed, Named };
    Kind kind_ = Kind::None;
    FILE *f_ = nullptr;
    std::string name_, final_, temp_, dir_;
    bool force_ = false, replacing_ = false;
    unsigned replaced_mode_ = 0;
    std::vector<std::pair<dev_t, ino_t>> inputs_; // as they were when the output opened
    int slot_ = -1; // the temporary's entry for the signal handler
    bool an_input(std::string &error) const;
    void forget_temporary();
};

} // namespace cli
