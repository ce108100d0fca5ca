/* SPDX-License-Identifier: BSD-2-Clause */
// Helpers shared by the test programs: the loaded plug-in, in-memory files,
// the shared fixtures, running the command-line programs, reading JSON.
#pragma once

#include "../../src/host/host.h"
#include "../../src/mowgli/mowgli.h"
#include "../../src/host/plugin_ops.h"
#include "../../src/host/tuple.h"
#include "../../src/host/vfs.h"
#include "../../src/tavrel/ape.h"
#include "../../src/tavrel/apev2.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <ctime>
#include <sys/types.h>
#include <vector>

namespace testing_support {

using Bytes = std::vector<uint8_t>;

// The plug-in module, loaded once per test program through the host.
orvane::LoadedPlugin &plugin();
InputPlugin *input();

// The module's exported operations: the host's table of them and the
// player's own besides, each named and typed as it is declared.
struct Api : orvane::PluginOps {
#define TESTING_SUPPORT_OP(name) decltype(&::name) name = nullptr;
#define TESTING_SUPPORT_NOT_HERE(name)
    TAVREL_EXPORTS(TESTING_SUPPORT_NOT_HERE, TESTING_SUPPORT_NOT_HERE, TESTING_SUPPORT_OP, TESTING_SUPPORT_NOT_HERE)
#undef TESTING_SUPPORT_OP
#undef TESTING_SUPPORT_NOT_HERE
};
const Api &api();

// A host handle on bytes in memory (shared, so the test sees writes).
VFSFile *memory_file(std::shared_ptr<Bytes> bytes, bool writable = false, bool streaming = false);
VFSFile *memory_file(const Bytes &bytes);
void close_file(VFSFile *f);

// Little-endian builders for hand-made files.
void put16(Bytes &b, uint16_t v);
void put32(Bytes &b, uint32_t v);
void put_str(Bytes &b, const std::string &s);
// The parts one after the other.
Bytes concat(std::initializer_list<Bytes> parts);

// The shared real fixtures folder, or empty when it is absent.
std::string fixtures_dir();
#define REQUIRE_FIXTURES()                                                          \
    do {                                                                            \
        if (testing_support::fixtures_dir().empty())                                \
            GTEST_SKIP() << "../shared/fixtures/real is absent: real-file tests skipped"; \
    } while (0)
std::vector<std::string> fixture_files(); // every .ape / .apev2 there, sorted
// What the command line says of a file the plug-in does not recognise, by
// its name among those the tests make (and the fixtures that are refused):
// "not a Monkey's Audio file (...)" unless the name is one whose bytes say
// more (empty, a header cut short or of an older version, a lying header).
std::string unrecognised_words(const std::string &name);
Bytes read_file(const std::string &path);
void write_file(const std::string &path, const Bytes &b);
// A fresh temporary directory, removed at exit.
std::string temp_dir();
// The names in a folder, but "." and "..", sorted; listing() has them in a
// line, each followed by a space ("" for an empty or missing folder).
std::vector<std::string> names_in(const std::string &dir);
std::string listing(const std::string &dir);
// The XDG_STATE_HOME of this test program and of every program it starts:
// a folder of its own, so that rollback records of the tests' edits never
// reach the user's, and are seen. rollback_dir() is the records' folder
// within it; pending_record(FILE) the path of FILE's record when there is
// one, else empty.
std::string state_home();
std::string rollback_dir();
std::string pending_record(const std::string &file);
// s, n times over.
std::string repeat(const std::string &s, size_t n);

// Whether this test program is built with AddressSanitizer or
// ThreadSanitizer (which need more time, memory and address space), or with
// ThreadSanitizer.
inline bool sanitized()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    return true;
#endif
#endif
    return false;
}
inline bool thread_sanitized()
{
#if defined(__SANITIZE_THREAD__)
    return true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
    return true;
#endif
#endif
    return false;
}

// Runs a program with arguments; captures stdout and stderr.
struct RunResult {
    int status; // exit status, or 128 + signal
    std::string out, err;
    bool timed_out = false; // killed for running past its time
    long max_rss_kib = 0;   // the program's peak resident memory, where measured
    double seconds = 0;     // how long it ran
};
// How to run it. Everything is prepared before the fork: the child only
// redirects, applies the limits and executes.
struct RunOptions {
    std::vector<std::string> argv;
    std::string stdin_data;
    std::vector<std::string> env;   // NAME=VALUE, added to or replacing the test's own
    std::string cwd;                // empty: the test's
    long long fsize_limit = -1;     // RLIMIT_FSIZE in bytes; -1 leaves it
    bool ignore_sigxfsz = false;    // a write past the limit then fails with EFBIG
    uint64_t address_space_bytes = 0; // RLIMIT_AS where not 0: an allocation beyond fails
    double timeout_seconds = 300;   // then SIGKILL (status 137)
    // Through run-measured, which reports the program's own peak memory; the
    // program is then not this process's child (no wait_stopped).
    bool measure = false;
};
struct RunLimits {
    // The program is killed (SIGKILL, status 137) once it has run this long.
    double timeout_seconds = 240;
    // Where not 0, its address space is limited to this many bytes: an
    // allocation beyond it fails.
    uint64_t address_space_bytes = 0;
    // Where not 0, no file it writes may grow past this many bytes.
    uint64_t file_size_bytes = 0;
};
// Measured runs: max_rss_kib is the program's own.
RunResult run(const std::vector<std::string> &argv, const std::string &stdin_data = "");
RunResult run(const std::vector<std::string> &argv, const std::string &stdin_data, const RunLimits &limits);
RunResult run_with(const RunOptions &opts);

// A program started and not yet waited for.
class Spawned {
public:
    explicit Spawned(const RunOptions &opts);
    ~Spawned(); // kills and reaps it if finish() was not called
    Spawned(const Spawned &) = delete;
    Spawned &operator=(const Spawned &) = delete;
    // Waits until it has stopped itself (SIGSTOP); false if it ended or the
    // time ran out.
    bool wait_stopped(int timeout_ms);
    void resume();
    // Whether it has not ended yet.
    bool running();
    // Waits for it to end: its exit status (128 + signal), or -1 while it is
    // still running after timeout_ms.
    int wait_exit(int timeout_ms);
    // Reads its output to the end and waits for it.
    RunResult finish();
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    std::string stdin_data_, report_;
    double timeout_seconds_;
    timespec started_{};
    bool finished_ = false, ended_ = false;
    int status_ = 0;
};

// LD_PRELOAD and the rest of the environment that loads the fault shim into
// a program: kind "kill", "enospc", "efbig" or "stop" at the n-th call that
// changes a file; `mark` is created, naming the call, when it fires.
// With `call`, only the calls whose name begins so are counted.
std::vector<std::string> fault_env(const std::string &kind, long n, const std::string &mark,
                                   const std::string &call = "");
std::string host_program();   // orvane-host
std::string bin(const std::string &name); // a program in the build's bin folder

// A small JSON reader, enough for MANIFEST.json and our own output.
struct Json {
    enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
    bool b = false;
    double num = 0;
    std::string str;
    std::vector<Json> arr;
    std::map<std::string, Json> obj;
    const Json &operator[](const std::string &key) const;
    const Json &operator[](size_t i) const { return arr.at(i); }
    bool has(const std::string &key) const { return kind == Object && obj.count(key); }
    bool is_null() const { return kind == Null; }
    int64_t i64() const { return (int64_t) num; }
};
Json parse_json(const std::string &text); // throws std::runtime_error

} // namespace testing_support
