/* SPDX-License-Identifier: BSD-2-Clause */
// Shared parts of the orvane-host command line: the verb registry, option
// parsing, the loaded plug-in, JSON output and error reporting.
#pragma once

#include "../host/host.h"

#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace cli {

// Thrown for a usage error; main prints it and exits 2.
struct UsageError {
    std::string message;
};

struct Context {
    std::string program;      // argv[0]
    std::string plugin_path;  // --plugin, or empty for the one beside us
    // Loads the plug-in on first use; exits 1 with a message on failure.
    orvane::LoadedPlugin &plugin();
    std::unique_ptr<orvane::LoadedPlugin> loaded;
};

struct Verb {
    const char *name;
    const char *summary; // one line for the verb list
    const char *usage;   // full help, printed by VERB --help
    std::function<int(Context &, std::vector<std::string> &)> run;
};

// Verbs register themselves at start-up, one static Registrar per file.
std::map<std::string, Verb> &verbs();
struct Registrar {
    explicit Registrar(Verb v) { verbs()[v.name] = std::move(v); }
};

// A minimal option parser: flags, options with a value, and positionals.
// Unknown options raise UsageError.
class Args {
public:
    Args(const std::vector<std::string> &args, const std::vector<std::string> &flags,
         const std::vector<std::string> &valued);
    bool flag(const std::string &name) const;
    // Every value given for a repeatable option, in order.
    const std::vector<std::string> &values(const std::string &name) const;
    std::string value(const std::string &name, const std::string &def = "") const;
    bool has(const std::string &name) const;
    const std::vector<std::string> &positional() const { return pos_; }

private:
    std::map<std::string, int> flags_;
    std::map<std::string, std::vector<std::string>> values_;
    std::vector<std::string> pos_;
};

// The --charset values of a verb that reads tags: the fallback character
// sets for text that is not UTF-8, in place of ORVANE_CHARSETS. Each value
// names one set or several separated by colons; an unknown one raises
// UsageError. No values: the setting stays.
void use_charsets(const std::vector<std::string> &values);

// Why a file's tag is not edited or carried when text of its version-1 tag
// is not UTF-8 and no fallback character set decodes it (the host's
// NamedCharsetsOnly refused some): "the tag's text is not UTF-8 ...".
extern const char *const UNNAMED_CHARSET;

// Text as it may reach a terminal: control characters (C0, DEL, and C1 as
// UTF-8 encodes them) and bytes that are not UTF-8 escaped as \e, \n, \r,
// \t or \xHH, and a backslash as \\, so that a tag or a file name cannot
// clear the screen, set the window title or fake a line. For every verb's
// human output (not JSON, which escapes by its own rules, nor exported data).
std::string printable(const std::string &text);
// The same, of n bytes, appended to out.
void append_printable(std::string &out, const char *p, size_t n);

// The word of `words` a mistyped one most likely meant (within two or three
// edits, or one that begins with what was typed), or empty.
std::string nearest(const std::string &typed, const std::vector<std::string> &words);

// JSON text for a string value, quoted and escaped. Bytes that are not
// UTF-8 are written as the text \xHH, so that the result is always JSON.
std::string json_string(const std::string &s);
// A length of audio as every summary gives it: H:MM:SS.
std::string clock_text(double seconds);

// The "file" member of a file's JSON object: its name, and where the name is
// not UTF-8 also "file_bytes", the name's exact bytes in base64.
std::string json_file(const std::string &path);

// One-line error on stderr, prefixed with the program name.
void error(const std::string &message);

// The path of a file in this program's own folder.
std::string beside_program(const std::string &name);
// Where the plug-in is looked for, in order, unless --plugin names one:
// tavrel.so beside this program, then where an install puts it
// (lib/orvane/Input/ from bin/).
std::vector<std::string> plugin_places();

// Open a file through the host's virtual file layer; null on failure.
VFSFile *open_file(const std::string &path, const char *mode = "r");

// A file to read, through the host's virtual file layer, with its length
// when `size` is given. Null on failure, with a line that says why:
// "cannot open F: permission denied", "F is a folder, not a file"; errno
// is then the error's number.
VFSFile *open_input(const std::string &path, std::string &why, long *size = nullptr);

// The system's words for an error number, as a message goes on after a
// colon: "no such file or directory".
std::string system_reason(int err);

// Standard output, where a verb's listing or report goes, may fail (a full
// disk, /dev/full): a failed write is noted, with the system's reason, and
// the program ends with exit 1 and "standard output: write failed: ...".
// Flushes it; false once any write to it has failed.
bool flush_stdout();
// Notes a write to `out` that failed with errno `err`, where out is stdout.
void note_write_failed(FILE *out, int err);
// The line for a failed write to standard output; empty where none failed.
std::string stdout_failure();

} // namespace cli
