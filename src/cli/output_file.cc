// SPDX-License-Identifier: BSD-2-Clause
#include "output_file.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace cli {

namespace {

// Makes open() skip the attempt at a nameless file; it applies to every OutputFile in the process.
bool named_only = false;

// The named temporaries under way, for the signal handler to remove. The
// handler only reads the table and calls unlink, which is safe there; it may
// run on any thread, so `used` is a lock-free atomic that publishes the path
// written before it.
struct TempSlot {
    // 0 is free, 2 is being filled, 1 is published with a complete path. The handler acts on 1
    // alone.
    std::atomic<int> used{0};
    char path[PATH_MAX];
};
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler reads it");
// Stays null with a count of 0 until the handlers are installed; until then claim_slot() finds
// nothing and returns -1. It is not freed, as a signal can come at any time.
TempSlot *temp_slots = nullptr;
size_t temp_slot_count = 0;
const int fatal_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};

extern "C" void remove_temporaries_and_die(int sig)
{
    for (size_t i = 0; i < temp_slot_count; i++)
        if (temp_slots[i].used.load(std::memory_order_acquire) == 1)
            unlink(temp_slots[i].path);
    // The signal is blocked while its own handler runs, so the raised one stays pending and takes
    // the default action on return. The parent then sees a death by that signal, not an ordinary
    // exit.
    signal(sig, SIG_DFL);
    raise(sig);
}

// An entry for the name, published before the file is made, so that a
// signal right after its creation still finds it; -1 when none is free or
// none are kept.
int claim_slot(const std::string &path)
{
    // The copy takes size + 1 bytes with its terminator. A name too long for the entry is merely
    // not tracked: the caller goes on with -1.
    if (path.size() >= PATH_MAX)
        return -1;
    for (size_t i = 0; i < temp_slot_count; i++) {
        int expected = 0;
        // Taken with a value no handler acts on, filled, then published.
        if (temp_slots[i].used.compare_exchange_strong(expected, 2, std::memory_order_acq_rel)) {
            memcpy(temp_slots[i].path, path.c_str(), path.size() + 1);
            temp_slots[i].used.store(1, std::memory_order_release);
            return (int) i;
        }
    }
    return -1;
}

std::string why(int err) { return std::strerror(err); }

std::string dir_of(const std::string &p)
{
    size_t slash = p.rfind('/');
    // "a.wav" gives ".", "/a.wav" gives "/" and "out/a.wav" gives "out".
    return slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
}

std::string base_of(const std::string &p)
{
    size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// A hidden name beside the final one that nothing has yet: ".NAME.ID.part".
std::string temp_name(const std::string &dir, const std::string &base)
{
    static unsigned counter = 0;
    char id[48];
    snprintf(id, sizeof id, "%ld.%lx.%u", (long) getpid(), (unsigned long) time(nullptr), counter++);
    // Keeps the name within the usual 255 bytes for one component: a dot, at most 180 of base, a
    // dot, at most 47 of id and 5 for ".part" make 234.
    std::string stem = base.size() > 180 ? std::string("output") : base;
    return (dir == "/" ? "" : dir) + "/." + stem + "." + id + ".part";
}

// Opens a new temporary and returns its descriptor, or -1 with errno set. O_EXCL refuses a name
// that exists, even as a link, so only a file made here is ever written. A taken name leads to
// another try, up to 100; other errors end it at once. On success `slot` may still be -1, when no
// entry was free.
int create_named(const std::string &dir, const std::string &base, std::string &temp, int &slot)
{
    for (int attempt = 0; attempt < 100; attempt++) {
        temp = temp_name(dir, base);
        slot = claim_slot(temp);
        int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
        if (fd >= 0)
            return fd;
        const int err = errno;
        // The name may belong to someone else's file, so its entry is released at once: the
        // handler must not unlink it.
        if (slot >= 0)
            temp_slots[slot].used.store(0, std::memory_order_release);
        slot = -1;
        if (err != EEXIST) {
            errno = err;
            return -1;
        }
    }
    errno = EEXIST;
    return -1;
}


// Moves `from` to `to` only where `to` does not exist.
bool rename_no_replace(const std::string &from, const std::string &to)
{
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return true;
    // These two errors mean that the flag is not supported. Others, such as EEXIST, are the real
    // answer and are left in errno for the caller.
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // A file system without it: a hard link cannot replace a file either.
    if (link(from.c_str(), to.c_str()) == 0) {
        unlink(from.c_str());
        return true;
    }
    if (errno != EPERM && errno != ENOTSUP)
        return false;
    struct stat st;
    // lstat, not stat, so that a dangling symbolic link counts as a taken name too.
    if (lstat(to.c_str(), &st) == 0) {
        errno = EEXIST;
        return false;
    }
    return rename(from.c_str(), to.c_str()) == 0;
}

} // namespace

bool sync_folder(const std::string &dir)
{
    int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d < 0)
        return false;
    const bool ok = fsync(d) == 0;
    close(d);
    return ok;
}

bool make_folders(const std::string &dir, std::string &error)
{
    std::string d = dir;
    while (d.size() > 1 && d.back() == '/')
        d.pop_back();
    if (d.empty() || d == "." || d == "/")
        return true;
    struct stat st;
    if (stat(d.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return true;
        error = d + " is not a folder";
        return false;
    }
    // Parents first: for "a/b/c" the recursion goes down to ".", then a, a/b and a/b/c are made on
    // the way back. A doubled slash does no harm, as each level strips its trailing ones.
    if (!make_folders(dir_of(d), error))
        return false;
    // EEXIST is no failure: another process may have made the folder since the stat above.
    if (mkdir(d.c_str(), 0777) != 0 && errno != EEXIST) {
        error = "cannot make the folder " + d + ": " + why(errno);
        return false;
    }
    return true;
}

void OutputFile::set_named_temporaries(bool on) { named_only = on; }

void OutputFile::remove_temporaries_on_signals(size_t slots)
{
    // A repeated call keeps the first table, since open outputs hold indexes into it and the
    // handler may be reading it.
    if (temp_slots)
        return;
    temp_slots = new TempSlot[slots ? slots : 1];
    temp_slot_count = slots ? slots : 1;
    // The table and its count are set before the first handler is installed, so a handler never
    // sees them half made. Each handler blocks all five signals on its thread, so another of them
    // cannot interrupt the clean-up.
    for (int sig : fatal_signals) {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sa.sa_handler = remove_temporaries_and_die;
        sigemptyset(&sa.sa_mask);
        for (int other : fatal_signals)
            sigaddset(&sa.sa_mask, other);
        sigaction(sig, &sa, nullptr);
    }
}

void OutputFile::forget_temporary()
{
    // Called once the temporary name has been moved, removed or not made, so that the handler does
    // not unlink a file that takes the name later.
    if (slot_ >= 0)
        temp_slots[slot_].used.store(0, std::memory_order_release);
    slot_ = -1;
}

// Whether the final name now leads to one of the inputs (a link put there
// since the output opened): then it is not replaced.
bool OutputFile::an_input(std::string &error) const
{
    struct stat st;
    if (stat(final_.c_str(), &st) != 0)
        return false;
    for (const auto &[dev, ino] : inputs_)
        if (st.st_dev == dev && st.st_ino == ino) {
            error = name_ + ": the output is now an input file; not overwriting it";
            return true;
        }
    return false;
}

FILE *OutputFile::read_back() const
{
    if (kind_ != Kind::Unnamed && kind_ != Kind::Named)
        return nullptr;
    // The new stream reads through the descriptor and would miss bytes still in the buffer of f_.
    if (fflush(f_) != 0)
        return nullptr;
    int fd = fcntl(fileno(f_), F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        return nullptr;
    FILE *r = fdopen(fd, "rb");
    if (!r) {
        close(fd);
        return nullptr;
    }
    // A duplicated descriptor has no offset of its own, so this also moves the place where
    // stream() reads and writes.
    rewind(r);
    return r;
}

OutputFile::~OutputFile() { discard(); }

bool OutputFile::open(const std::string &path, const std::vector<std::string> &inputs, bool force,
                      std::string &error)
{
    discard();
    force_ = force;
    name_ = path;
    if (path == "-") {
        kind_ = Kind::Stdout;
        f_ = stdout;
        name_ = "standard output";
        return true;
    }
    if (path.empty()) {
        error = "no output file named";
        return false;
    }
    struct stat target, link_st;
    bool exists = stat(path.c_str(), &target) == 0;
    bool name_taken = lstat(path.c_str(), &link_st) == 0;
    inputs_.clear();
    for (const std::string &in : inputs) {
        struct stat is;
        const bool there = stat(in.c_str(), &is) == 0;
        if (there)
            inputs_.emplace_back(is.st_dev, is.st_ino);
        if (in == path || (exists && there && is.st_dev == target.st_dev && is.st_ino == target.st_ino)) {
            error = path + ": the output is the input file" + (in == path ? "" : " " + in) +
                    "; not overwriting it";
            return false;
        }
    }
    if (exists && (S_ISCHR(target.st_mode) || S_ISFIFO(target.st_mode))) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
        if (fd < 0 || !(f_ = fdopen(fd, "wb"))) {
            error = path + ": cannot open: " + why(errno);
            if (fd >= 0)
                close(fd);
            return false;
        }
        kind_ = Kind::Direct;
        return true;
    }
    if (exists && S_ISDIR(target.st_mode)) {
        error = path + ": is a folder";
        return false;
    }
    if (exists && !S_ISREG(target.st_mode)) {
        error = path + ": not a regular file; not writing over it";
        return false;
    }
    if (name_taken && !force) {
        error = path + ": exists; not overwriting it (-f replaces it)";
        return false;
    }

    // Nothing is written through a symbolic link at the name: where it led,
    // or would lead once made, may be any file of the user's (one planted
    // there by another). Forced, the link itself is replaced, and what it
    // led to stays as it was.
    final_ = path;
    const bool a_link = name_taken && S_ISLNK(link_st.st_mode);
    replacing_ = name_taken;
    replaced_mode_ = exists && !a_link ? (unsigned) (target.st_mode & 07777) : 0;
    dir_ = dir_of(final_);

    int fd = -1;
    if (!named_only && access("/proc/self/fd", X_OK) == 0) {
        fd = ::open(dir_.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
        if (fd >= 0)
            kind_ = Kind::Unnamed;
    }
    if (fd < 0) {
        fd = create_named(dir_, base_of(final_), temp_, slot_);
        if (fd < 0) {
            error = path + ": cannot create: " + why(errno);
            return false;
        }
        kind_ = Kind::Named;
    }
    // A file replaced keeps its permissions.
    if (replacing_ && replaced_mode_)
        fchmod(fd, (mode_t) replaced_mode_);
    f_ = fdopen(fd, "w+b");
    if (!f_) {
        int err = errno;
        close(fd);
        if (kind_ == Kind::Named)
            unlink(temp_.c_str());
        forget_temporary();
        kind_ = Kind::None;
        error = path + ": cannot create: " + why(err);
        return false;
    }
    return true;
}

bool OutputFile::commit(std::string &error)
{
    if (kind_ == Kind::None) {
        error = name_ + ": no output open";
        return false;
    }
    if (kind_ == Kind::Stdout || kind_ == Kind::Direct) {
        bool ok = fflush(f_) == 0 && !ferror(f_);
        int err = errno;
        if (kind_ == Kind::Direct && fclose(f_) != 0 && ok) {
            ok = false;
            err = errno;
        }
        // Said here, with the output's name: standard output's failure is
        // not reported again.
        if (!ok && kind_ == Kind::Stdout)
            clearerr(stdout);
        f_ = nullptr;
        kind_ = Kind::None;
        if (!ok)
            error = name_ + ": write failed: " + why(err ? err : EIO);
        return ok;
    }

    auto fail = [&](const std::string &what, int err) {
        error = name_ + ": " + what + ": " + why(err ? err : EIO);
        discard();
        return false;
    };
    if (fflush(f_) != 0 || ferror(f_))
        return fail("write failed", errno);
    int fd = fileno(f_);
    if (fsync(fd) != 0)
        return fail("write failed", errno);
    // Forced, the name is replaced: never where it now leads to an input.
    if (force_ && an_input(error)) {
        discard();
        return false;
    }

    if (kind_ == Kind::Unnamed) {
        std::string proc = "/proc/self/fd/" + std::to_string(fd);
        if (!force_) {
            if (linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, final_.c_str(), AT_SYMLINK_FOLLOW) != 0)
                return fail(errno == EEXIST ? "was created meanwhile by someone else; not overwriting it"
                                            : "cannot name it",
                            errno);
        } else {
            // A name of its own first, then one rename replaces the old file.
            int attempt = 0, rc;
            do {
                forget_temporary();
                temp_ = temp_name(dir_, base_of(final_));
                slot_ = claim_slot(temp_);
                rc = linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, temp_.c_str(), AT_SYMLINK_FOLLOW);
            } while (rc != 0 && errno == EEXIST && ++attempt < 100);
            if (rc != 0) {
                const int err = errno;
                forget_temporary();
                return fail("cannot name it", err);
            }
            if (rename(temp_.c_str(), final_.c_str()) != 0) {
                int err = errno;
                unlink(temp_.c_str());
                forget_temporary();
                return fail("cannot name it", err);
            }
            forget_temporary();
        }
    } else {
        bool ok = force_ ? rename(temp_.c_str(), final_.c_str()) == 0 : rename_no_replace(temp_, final_);
        if (!ok)
            return fail(errno == EEXIST ? "was created meanwhile by someone else; not overwriting it"
                                        : "cannot name it",
                        errno);
        forget_temporary();
    }
    bool closed = fclose(f_) == 0;
    f_ = nullptr;
    kind_ = Kind::None;
    sync_folder(dir_);
    if (!closed) {
        error = name_ + ": write failed: " + why(errno);
        return false;
    }
    return true;
}

void OutputFile::discard()
{
    switch (kind_) {
    case Kind::None:
        return;
    case Kind::Stdout:
        fflush(stdout);
        break;
    case Kind::Direct:
    // A nameless file disappears with its last open descriptor, so closing is all it needs.
    case Kind::Unnamed:
        fclose(f_);
        break;
    case Kind::Named:
        fclose(f_);
        unlink(temp_.c_str());
        forget_temporary();
        break;
    }
    f_ = nullptr;
    kind_ = Kind::None;
}

} // namespace cli
