// SPDX-License-Identifier: BSD-2-Clause
#include "file_update.h"

#include "full_io.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <limits>
#include <linux/fs.h>
#include <mutex>
#include <pwd.h>
#include <set>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace orvane {

namespace {

// ---- checksums: CRC-32 with zlib's polynomial ----

uint32_t crc32(uint32_t crc, const uint8_t *p, size_t n)
{
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t c = i;
            for (int k = 0; k < 8; k++)
                c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    crc = ~crc;
    while (n--)
        crc = table[(crc ^ *p++) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

// A file position moved as fseek moves it, from the start, pos or end;
// false where it would fall before the start or past what off_t holds.
bool seek_position(off_t &pos, off_t end, long offset, int whence)
{
    const off_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? pos : end;
    off_t target;
    if (__builtin_add_overflow(base, (off_t) offset, &target) || target < 0)
        return false;
    pos = target;
    return true;
}

// ---- whole transfers ----

size_t pread_full(int fd, void *buf, size_t n, off_t at)
{
    size_t done = 0;
    while (done < n) {
        ssize_t r = pread(fd, (char *) buf + done, n - done, at + (off_t) done);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        done += (size_t) r;
    }
    return done;
}

std::string why(int err) { return std::strerror(err); }

const size_t kChunk = 1 << 20;
const off_t kSector = 512;

// ---- notices ----

std::mutex notice_lock;
NoticeHandler &notice_handler()
{
    static NoticeHandler h;
    return h;
}
std::set<std::string> &noticed()
{
    static std::set<std::string> s;
    return s;
}

void notice(const std::string &line)
{
    NoticeHandler h;
    {
        std::lock_guard<std::mutex> g(notice_lock);
        if (!noticed().insert(line).second)
            return;
        h = notice_handler();
    }
    if (h)
        h(line);
    else
        fprintf(stderr, "orvane: %s\n", line.c_str());
}

thread_local std::string open_problem;

// ---- who and where we are ----

std::string boot_id()
{
    static const std::string id = [] {
        std::string s;
        if (FILE *f = fopen("/proc/sys/kernel/random/boot_id", "re")) {
            char buf[64] = {0};
            if (fgets(buf, sizeof buf, f))
                s = buf;
            fclose(f);
        }
        while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
            s.pop_back();
        return s;
    }();
    return id;
}

std::string host_name()
{
    char buf[65] = {0};
    if (gethostname(buf, sizeof buf - 1) != 0)
        return "";
    return buf;
}

// A process's start time in clock ticks since boot (field 22 of its stat),
// or 0 when it is not running.
uint64_t start_time_of(pid_t pid)
{
    char name[64];
    snprintf(name, sizeof name, "/proc/%d/stat", (int) pid);
    FILE *f = fopen(name, "re");
    if (!f)
        return 0;
    char buf[1024];
    size_t n = fread(buf, 1, sizeof buf - 1, f);
    fclose(f);
    buf[n] = 0;
    // The command name may hold spaces and parentheses: fields follow the last ')'.
    const char *p = strrchr(buf, ')');
    if (!p)
        return 0;
    p++;
    for (int field = 3; field < 22 && *p; field++) {
        while (*p == ' ')
            p++;
        while (*p && *p != ' ')
            p++;
    }
    return strtoull(p, nullptr, 10);
}

// ---- a file's identity ----

struct Identity {
    uint64_t fsid = 0, dev = 0, ino = 0, generation = 0;
    int64_t birth_sec = 0;
    uint32_t birth_nsec = 0;
    bool has_generation = false, has_birth = false;
};

bool identity_of(int fd, Identity &id)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return false;
    id = Identity{};
    id.dev = (uint64_t) st.st_dev;
    id.ino = (uint64_t) st.st_ino;
    struct statfs sf;
    if (fstatfs(fd, &sf) == 0) {
        uint32_t a, b;
        std::memcpy(&a, &sf.f_fsid, 4);
        std::memcpy(&b, (const char *) &sf.f_fsid + 4, 4);
        id.fsid = (uint64_t) a | (uint64_t) b << 32;
    }
    // The kernel hands back the generation as an int, whatever the ioctl's
    // declared type.
    long gen = 0;
    if (ioctl(fd, FS_IOC_GETVERSION, &gen) == 0) {
        id.has_generation = true;
        id.generation = (uint32_t) gen;
    }
    struct statx sx;
    if (statx(fd, "", AT_EMPTY_PATH, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME)) {
        id.has_birth = true;
        id.birth_sec = sx.stx_btime.tv_sec;
        id.birth_nsec = sx.stx_btime.tv_nsec;
    }
    return true;
}

// Where the file's record is kept: under the file system's id where it has
// one (device numbers change with plug order and mounts), else the device.
std::string record_name(const Identity &id)
{
    char buf[80];
    if (id.fsid)
        snprintf(buf, sizeof buf, "f%016llx-%llu.rec", (unsigned long long) id.fsid, (unsigned long long) id.ino);
    else
        snprintf(buf, sizeof buf, "d%llx-%llu.rec", (unsigned long long) id.dev, (unsigned long long) id.ino);
    return buf;
}

// The reason another file now stands where the record's did, or empty.
std::string other_file(const Identity &was, const Identity &now)
{
    if (was.fsid != now.fsid || (!was.fsid && was.dev != now.dev))
        return "it was made on another file system";
    if (was.ino != now.ino)
        return "it was made for another inode";
    if (was.has_generation != now.has_generation || (was.has_generation && was.generation != now.generation))
        return "the inode was given to a new file since";
    if (was.has_birth != now.has_birth ||
        (was.has_birth && (was.birth_sec != now.birth_sec || was.birth_nsec != now.birth_nsec)))
        return "the file was made anew since";
    return "";
}

// ---- the rollback folder ----

// Opens every component of an absolute path without following links; each
// must be owned by uid or root and not writable by group or others (a
// root-owned sticky folder excepted: none can rename or remove what another
// put in it). Components from `make_from` on are made 0700 where missing;
// the last must be uid's own and closed to everyone else.
int open_trusted_dir(const std::string &path, size_t make_from, bool create, std::string &reason, bool &foreign)
{
    foreign = false;
    const uid_t uid = geteuid();
    std::vector<std::string> parts;
    for (size_t i = 0; i < path.size();) {
        size_t j = path.find('/', i);
        if (j == std::string::npos)
            j = path.size();
        if (j > i)
            parts.push_back(path.substr(i, j - i));
        i = j + 1;
    }
    int cur = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (cur < 0) {
        reason = "cannot open /: " + why(errno);
        return -1;
    }
    std::string so_far;
    for (size_t k = 0;; k++) {
        struct stat st;
        if (fstat(cur, &st) != 0) {
            reason = "cannot look at " + (so_far.empty() ? "/" : so_far) + ": " + why(errno);
            close(cur);
            return -1;
        }
        const std::string shown = so_far.empty() ? "/" : so_far;
        const bool last = k == parts.size();
        if (st.st_uid != uid && st.st_uid != 0) {
            foreign = true;
            reason = shown + " belongs to another user";
            close(cur);
            return -1;
        }
        if ((st.st_mode & 022) && !((st.st_mode & S_ISVTX) && st.st_uid == 0)) {
            reason = shown + " is writable by other users";
            close(cur);
            return -1;
        }
        if (last) {
            if (st.st_uid != uid || (st.st_mode & 077)) {
                reason = shown + " is not closed to other users (mode " +
                         std::to_string((st.st_mode >> 6) & 7) + std::to_string((st.st_mode >> 3) & 7) +
                         std::to_string(st.st_mode & 7) + ")";
                close(cur);
                return -1;
            }
            return cur;
        }
        const std::string &name = parts[k];
        so_far += "/" + name;
        int next = openat(cur, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0 && errno == ENOENT && create && k >= make_from) {
            if (mkdirat(cur, name.c_str(), 0700) != 0 && errno != EEXIST) {
                reason = "cannot make " + so_far + ": " + why(errno);
                close(cur);
                return -1;
            }
            next = openat(cur, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        }
        if (next < 0) {
            const int err = errno;
            reason = err == ENOENT ? so_far + " does not exist"
                     : err == ELOOP || err == ENOTDIR ? so_far + " is not a folder (a link or a file)"
                                                      : "cannot open " + so_far + ": " + why(err);
            close(cur);
            errno = err;
            return -1;
        }
        close(cur);
        cur = next;
    }
}

size_t components(const std::string &path)
{
    size_t n = 0;
    for (size_t i = 0; i < path.size(); i++)
        if (path[i] != '/' && (i == 0 || path[i - 1] == '/'))
            n++;
    return n;
}

struct Folder {
    int fd = -1;
    std::string path;
    Folder() = default;
    Folder(const Folder &) = delete;
    Folder &operator=(const Folder &) = delete;
    ~Folder()
    {
        if (fd >= 0)
            close(fd);
    }
};

// The candidate bases, in order: $XDG_STATE_HOME, then the passwd entry's.
std::vector<std::string> state_bases()
{
    std::vector<std::string> out;
    const char *x = getenv("XDG_STATE_HOME");
    if (x && x[0] == '/')
        out.push_back(x);
    struct passwd pw, *res = nullptr;
    std::vector<char> buf(16384);
    if (getpwuid_r(geteuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir &&
        res->pw_dir[0] == '/')
        out.push_back(std::string(res->pw_dir) + "/.local/state");
    return out;
}

bool open_folder(bool create, Folder &f, std::string &reason)
{
    const std::vector<std::string> bases = state_bases();
    if (bases.empty()) {
        reason = "this user has no home folder to keep rollback records in";
        return false;
    }
    std::string first;
    for (const std::string &base : bases) {
        std::string r;
        const std::string path = base + "/orvane/rollback";
        // The base itself is made where missing, as far as its own home.
        const size_t make_from = base.size() > 13 && base.compare(base.size() - 13, 13, "/.local/state") == 0
                                     ? components(base) - 2
                                     : components(base) - 1;
        bool foreign = false;
        int fd = open_trusted_dir(path, make_from, create, r, foreign);
        if (fd >= 0) {
            f.fd = fd;
            f.path = path;
            return true;
        }
        if (first.empty())
            first = "cannot keep rollback records in " + path + ": " + r;
        // Only a folder of another user's (a HOME or XDG_STATE_HOME that
        // sudo kept) sends us on to the passwd entry's; any other reason is
        // the one to give.
        if (!foreign)
            break;
    }
    reason = first;
    return false;
}

int sync_fd(int fd) { return fsync(fd) == 0 ? 0 : errno; }

// ---- the rollback record ----
//
//   0   8  "ORVRBCK2"
//   8   4  header length H
//  12   4  flags: 1 generation known, 2 birth time known
//  16  16  edit id (random)
//  32   8  the user's id
//  40   8  file system id      48 8 device     56 8 inode
//  64   8  generation          72 8 birth s    80 4 birth ns
//  84   4  anchor length a     88 4 CRC-32 of the a bytes before the cut
//  92   4  the editing process's id
//  96   8  its start time (clock ticks since boot)
// 104   8  when the record was made (seconds since 1970)
// 112   8  cut C: the lowest byte changed
// 120   8  old length     128 8 new length
// 136  40  boot id        176 64 host name (NUL-padded)
// 240   4  path length P  244 P the file's path when edited
// 244+P 4  CRC-32 of the header before it
//   H      the old bytes from C to the old length, then the new bytes from
//          C to the new length, then a CRC-32 of both
// All numbers little-endian.

const char kMagic[8] = {'O', 'R', 'V', 'R', 'B', 'C', 'K', '2'};
const size_t kFixed = 244, kMaxPath = 4096, kTrailer = 4;
const uint32_t kAnchorMax = 4096;
// What one side of a record may hold: a tag and then some.
const uint64_t kMaxSide = 160ull << 20;

struct Record {
    uint8_t edit_id[16] = {0};
    uint64_t uid = 0;
    Identity id;
    uint32_t anchor_len = 0, anchor_crc = 0;
    uint32_t pid = 0;
    uint64_t start = 0, made = 0;
    uint64_t cut = 0, old_len = 0, new_len = 0;
    std::string boot, host, path;

    size_t header_size() const { return kFixed + path.size() + 4; }
    uint64_t old_bytes() const { return old_len - cut; }
    uint64_t new_bytes() const { return new_len - cut; }
};

void put_le(uint8_t *p, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; i++)
        p[i] = (uint8_t) (v >> (8 * i));
}

uint64_t get_le(const uint8_t *p, int bytes)
{
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; i--)
        v = v << 8 | p[i];
    return v;
}

std::vector<uint8_t> encode(const Record &r)
{
    std::vector<uint8_t> out(r.header_size(), 0);
    uint8_t *p = out.data();
    std::memcpy(p, kMagic, 8);
    put_le(p + 8, out.size(), 4);
    put_le(p + 12, (r.id.has_generation ? 1 : 0) | (r.id.has_birth ? 2 : 0), 4);
    std::memcpy(p + 16, r.edit_id, 16);
    put_le(p + 32, r.uid, 8);
    put_le(p + 40, r.id.fsid, 8);
    put_le(p + 48, r.id.dev, 8);
    put_le(p + 56, r.id.ino, 8);
    put_le(p + 64, r.id.generation, 8);
    put_le(p + 72, (uint64_t) r.id.birth_sec, 8);
    put_le(p + 80, r.id.birth_nsec, 4);
    put_le(p + 84, r.anchor_len, 4);
    put_le(p + 88, r.anchor_crc, 4);
    put_le(p + 92, r.pid, 4);
    put_le(p + 96, r.start, 8);
    put_le(p + 104, r.made, 8);
    put_le(p + 112, r.cut, 8);
    put_le(p + 120, r.old_len, 8);
    put_le(p + 128, r.new_len, 8);
    std::memcpy(p + 136, r.boot.data(), std::min<size_t>(r.boot.size(), 39));
    std::memcpy(p + 176, r.host.data(), std::min<size_t>(r.host.size(), 63));
    put_le(p + 240, r.path.size(), 4);
    std::memcpy(p + kFixed, r.path.data(), r.path.size());
    put_le(p + kFixed + r.path.size(), crc32(0, p, kFixed + r.path.size()), 4);
    return out;
}

std::string padded(const uint8_t *p, size_t n)
{
    size_t len = 0;
    while (len < n && p[len])
        len++;
    return std::string((const char *) p, len);
}

// The header at the start of rfd, of a record file `size` bytes long.
bool decode(int rfd, uint64_t size, Record &r)
{
    uint8_t fixed[kFixed];
    if (size < kFixed + 4 + kTrailer || pread_full(rfd, fixed, kFixed, 0) != kFixed ||
        std::memcmp(fixed, kMagic, 8) != 0)
        return false;
    const uint64_t h = get_le(fixed + 8, 4), plen = get_le(fixed + 240, 4);
    if (plen > kMaxPath || h != kFixed + plen + 4 || h > size)
        return false;
    std::vector<uint8_t> head(h);
    if (pread_full(rfd, head.data(), h, 0) != h)
        return false;
    if (get_le(head.data() + kFixed + plen, 4) != crc32(0, head.data(), kFixed + plen))
        return false;
    const uint8_t *p = head.data();
    const uint32_t flags = (uint32_t) get_le(p + 12, 4);
    std::memcpy(r.edit_id, p + 16, 16);
    r.uid = get_le(p + 32, 8);
    r.id.fsid = get_le(p + 40, 8);
    r.id.dev = get_le(p + 48, 8);
    r.id.ino = get_le(p + 56, 8);
    r.id.generation = get_le(p + 64, 8);
    r.id.birth_sec = (int64_t) get_le(p + 72, 8);
    r.id.birth_nsec = (uint32_t) get_le(p + 80, 4);
    r.id.has_generation = flags & 1;
    r.id.has_birth = flags & 2;
    r.anchor_len = (uint32_t) get_le(p + 84, 4);
    r.anchor_crc = (uint32_t) get_le(p + 88, 4);
    r.pid = (uint32_t) get_le(p + 92, 4);
    r.start = get_le(p + 96, 8);
    r.made = get_le(p + 104, 8);
    r.cut = get_le(p + 112, 8);
    r.old_len = get_le(p + 120, 8);
    r.new_len = get_le(p + 128, 8);
    r.boot = padded(p + 136, 40);
    r.host = padded(p + 176, 64);
    r.path.assign((const char *) p + kFixed, plen);
    if (r.cut > r.old_len || r.cut > r.new_len || r.old_bytes() > kMaxSide || r.new_bytes() > kMaxSide ||
        r.anchor_len > kAnchorMax || r.anchor_len > r.cut)
        return false;
    return size == h + r.old_bytes() + r.new_bytes() + kTrailer;
}

// CRC-32 of n bytes of fd from `at`; false when they cannot all be read.
bool crc_of(int fd, off_t at, uint64_t n, uint32_t &crc, std::vector<uint8_t> &buf, uint32_t seed = 0)
{
    crc = seed;
    while (n > 0) {
        size_t take = (size_t) std::min<uint64_t>(n, buf.size());
        if (pread_full(fd, buf.data(), take, at) != take)
            return false;
        crc = crc32(crc, buf.data(), take);
        at += (off_t) take;
        n -= take;
    }
    return true;
}

// What the file's bytes from the cut on are, against the record.
enum class Fit { WhollyOld, WhollyNew, Between, Neither };

// Per 512-byte sector of the file (counted from its start), from the cut to
// its end: the old bytes, the new bytes, or zeros (a block allocated and not
// yet written, a length set before the bytes arrived); and a length between
// the cut and the longer of the two. Anything else is not a state the edit
// could have left.
Fit classify(int fd, int rfd, const Record &r, std::vector<uint8_t> &a, std::vector<uint8_t> &b,
             std::vector<uint8_t> &c)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return Fit::Neither;
    const uint64_t len = (uint64_t) st.st_size, top = std::max(r.old_len, r.new_len);
    if (len < r.cut || len > top)
        return Fit::Neither;
    bool all_old = len == r.old_len, all_new = len == r.new_len;
    const off_t old_at = (off_t) r.header_size(), new_at = old_at + (off_t) r.old_bytes();
    uint64_t pos = r.cut;
    while (pos < len) {
        // Whole sectors at a time, the first from the cut to its sector's end.
        uint64_t end = std::min<uint64_t>(len, (pos / kSector) * kSector + kChunk);
        const size_t n = (size_t) (end - pos);
        if (pread_full(fd, a.data(), n, (off_t) pos) != n)
            return Fit::Neither;
        // b: the old bytes written over the new ones (past the old length
        // the new remain until the length is set); c: the new over the old.
        std::fill(b.begin(), b.begin() + (long) n, 0);
        std::fill(c.begin(), c.begin() + (long) n, 0);
        const size_t k_old = pos < r.old_len ? (size_t) std::min<uint64_t>(n, r.old_len - pos) : 0;
        const size_t k_new = pos < r.new_len ? (size_t) std::min<uint64_t>(n, r.new_len - pos) : 0;
        if (pread_full(rfd, b.data(), k_old, old_at + (off_t) (pos - r.cut)) != k_old ||
            pread_full(rfd, c.data(), k_new, new_at + (off_t) (pos - r.cut)) != k_new)
            return Fit::Neither;
        if (k_new > k_old)
            std::memcpy(b.data() + k_old, c.data() + k_old, k_new - k_old);
        else if (k_old > k_new)
            std::memcpy(c.data() + k_new, b.data() + k_new, k_old - k_new);
        size_t i = 0;
        while (i < n) {
            const uint64_t at = pos + i;
            const size_t s = (size_t) std::min<uint64_t>(n - i, (at / kSector + 1) * kSector - at);
            const uint8_t *f = a.data() + i, *o = b.data() + i, *w = c.data() + i;
            // How far the sector is the old bytes, the new, zeros.
            size_t po = 0, pn = 0, pz = 0;
            while (po < s && f[po] == o[po])
                po++;
            while (pn < s && f[pn] == w[pn])
                pn++;
            while (pz < s && f[pz] == 0)
                pz++;
            all_old = all_old && po == s;
            all_new = all_new && pn == s;
            if (po < s && pn < s && pz < s) {
                // A write cut short inside the sector (a file-size limit, a
                // full disk) leaves one kind up to where it stopped and
                // another after.
                const size_t p = std::max(po, std::max(pn, pz));
                const bool rest = std::memcmp(f + p, o + p, s - p) == 0 || std::memcmp(f + p, w + p, s - p) == 0 ||
                                  std::all_of(f + p, f + s, [](uint8_t x) { return x == 0; });
                if (!rest)
                    return Fit::Neither;
            }
            i += s;
        }
        pos = end;
    }
    return all_old ? Fit::WhollyOld : all_new ? Fit::WhollyNew : Fit::Between;
}

// Writes one side of the record (the old bytes or the new) into the file at
// the cut, sets the length and syncs. Every step leaves a state the record
// still accepts: whole sectors of that side over the others.
bool apply_side(int fd, int rfd, const Record &r, bool forward, std::string &reason)
{
    const off_t from = (off_t) r.header_size() + (forward ? (off_t) r.old_bytes() : 0);
    const uint64_t n = forward ? r.new_bytes() : r.old_bytes();
    const uint64_t length = forward ? r.new_len : r.old_len;
    std::vector<uint8_t> buf(kChunk), now(kChunk);
    for (uint64_t done = 0; done < n;) {
        const size_t take = (size_t) std::min<uint64_t>(n - done, buf.size());
        if (pread_full(rfd, buf.data(), take, from + (off_t) done) != take) {
            reason = "cannot read its rollback record: " + why(errno ? errno : EIO);
            return false;
        }
        // Only what differs is written: bytes an interrupted write never
        // reached (past a file-size limit, say) are left alone.
        const size_t have = pread_full(fd, now.data(), take, (off_t) (r.cut + done));
        size_t first = 0, last = take;
        while (first < have && now[first] == buf[first])
            first++;
        if (have == take)
            while (last > first && now[last - 1] == buf[last - 1])
                last--;
        if (first < last && !pwrite_full(fd, buf.data() + first, last - first, (off_t) (r.cut + done + first))) {
            reason = "cannot write it: " + why(errno);
            return false;
        }
        done += take;
    }
    if (ftruncate(fd, (off_t) length) != 0) {
        reason = "cannot set its length: " + why(errno);
        return false;
    }
    if (fsync(fd) != 0) {
        reason = "cannot sync it: " + why(errno);
        return false;
    }
    return true;
}

// What a record found for a file is.
enum class Verdict {
    Absent,
    Unreadable, // it is there, and cannot be opened or read
    Untrusted,  // not this user's own regular file (a link, a FIFO, another's, ...)
    Damaged,    // this user's, and not a whole record
    OtherFile,  // a record of a file that stood at this inode before
    Changed,    // the file was changed since, by something else
    Whole,      // the file is wholly the old or wholly the new one
    Interrupted // the file is in a state the edit could have left
};

struct Judged {
    Verdict verdict = Verdict::Absent;
    Record rec;
    int rfd = -1;
    Fit fit = Fit::Neither;
    std::string why;      // for the verdicts that are not Absent
    std::string elsewhere; // non-empty: made on another machine or by a running process
    Judged() = default;
    Judged(const Judged &) = delete;
    Judged &operator=(const Judged &) = delete;
    ~Judged()
    {
        if (rfd >= 0)
            close(rfd);
    }
};

// Opens the record `name` in the folder and judges it against the file open
// as fd, checking everything about the record before a byte of it is
// trusted: how it is opened (no link followed, never blocking), what it is
// (a regular file of one link, this user's, not writable by others, of the
// size a record can have), then its contents and what it names.
void judge(int dirfd, const std::string &name, int fd, const Identity &now, Judged &j)
{
    j.verdict = Verdict::Absent;
    j.rfd = openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (j.rfd < 0) {
        const int err = errno;
        if (err == ENOENT)
            return;
        // EOVERFLOW: past 2 GiB where off_t is 32 bits.
        j.verdict = err == ELOOP || err == EOVERFLOW ? Verdict::Untrusted : Verdict::Unreadable;
        j.why = err == ELOOP ? "it is a symbolic link" : err == EOVERFLOW ? "it is larger than a record can be" : why(err);
        return;
    }
    struct stat rs;
    auto untrusted = [&](const std::string &w) {
        j.verdict = Verdict::Untrusted;
        j.why = w;
    };
    if (fstat(j.rfd, &rs) != 0) {
        // Where off_t is 32 bits, a file past 2 GiB cannot even be looked at.
        if (errno == EOVERFLOW)
            return untrusted("it is larger than a record can be");
        j.verdict = Verdict::Unreadable;
        j.why = why(errno);
        return;
    }
    if (!S_ISREG(rs.st_mode))
        return untrusted("it is not a regular file");
    if (rs.st_uid != geteuid())
        return untrusted("it belongs to user " + std::to_string((unsigned long) rs.st_uid));
    if (rs.st_nlink != 1)
        return untrusted("it has " + std::to_string((unsigned long) rs.st_nlink) + " links");
    if (rs.st_mode & 022)
        return untrusted("it is writable by others");
    if ((uint64_t) rs.st_size > kFixed + kMaxPath + 4 + 2 * kMaxSide + kTrailer)
        return untrusted("it is larger than a record can be");
    if (!decode(j.rfd, (uint64_t) rs.st_size, j.rec)) {
        j.verdict = Verdict::Damaged;
        j.why = "it is not a whole record";
        return;
    }
    if (j.rec.uid != (uint64_t) geteuid())
        return untrusted("it was made by user " + std::to_string((unsigned long long) j.rec.uid));
    const std::string other = other_file(j.rec.id, now);
    if (!other.empty()) {
        j.verdict = Verdict::OtherFile;
        j.why = other;
        return;
    }
    std::vector<uint8_t> a(kChunk), b(kChunk), c(kChunk);
    uint32_t crc;
    const uint64_t body = j.rec.old_bytes() + j.rec.new_bytes();
    uint8_t tail[kTrailer];
    if (!crc_of(j.rfd, (off_t) j.rec.header_size(), body, crc, a) ||
        pread_full(j.rfd, tail, kTrailer, (off_t) (j.rec.header_size() + body)) != kTrailer ||
        crc != (uint32_t) get_le(tail, 4)) {
        j.verdict = Verdict::Damaged;
        j.why = "its bytes do not match their checksum";
        return;
    }
    // Another machine's edit (one folder shared over the network) may be
    // under way there; on this machine, one made before it was started
    // again is over, and one of this boot is over unless its process runs.
    if (j.rec.host != host_name())
        j.elsewhere = "it was made on another machine (" + j.rec.host + ")";
    else if (j.rec.boot == boot_id() && j.rec.pid != (uint32_t) getpid() &&
             start_time_of((pid_t) j.rec.pid) == j.rec.start)
        j.elsewhere = "the process that made it (" + std::to_string(j.rec.pid) + ") is still running";
    if (!crc_of(fd, (off_t) (j.rec.cut - j.rec.anchor_len), j.rec.anchor_len, crc, a) || crc != j.rec.anchor_crc) {
        j.verdict = Verdict::Changed;
        j.why = "the bytes before the edited part changed since";
        return;
    }
    j.fit = classify(fd, j.rfd, j.rec, a, b, c);
    switch (j.fit) {
    case Fit::Neither:
        j.verdict = Verdict::Changed;
        j.why = "the file was changed since";
        return;
    case Fit::WhollyOld:
    case Fit::WhollyNew:
        j.verdict = Verdict::Whole;
        j.why = j.fit == Fit::WhollyOld ? "the file is wholly the old one" : "the file is wholly the new one";
        return;
    case Fit::Between:
        j.verdict = Verdict::Interrupted;
        return;
    }
}

// Removes a record of this user's and syncs the folder.
bool drop(int dirfd, const std::string &name, std::string &reason)
{
    if (unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) {
        reason = "cannot remove its rollback record: " + why(errno);
        return false;
    }
    sync_fd(dirfd);
    return true;
}

// Waits for the lock, polling, until wait_ms have passed.
bool take_lock(int fd, int how, int wait_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    int nap = 1;
    for (;;) {
        if (flock(fd, how | LOCK_NB) == 0)
            return true;
        if (errno == EINTR)
            continue;
        if (errno != EWOULDBLOCK)
            return false;
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            errno = EWOULDBLOCK;
            return false;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        std::this_thread::sleep_for(std::min(std::chrono::milliseconds(nap), left));
        nap = std::min(nap * 2, 50);
    }
}

// Records the version before this one left beside files: never applied
// (another user can put one there), reported once for each such record.
void report_legacy(const std::string &path, const struct stat &st)
{
    std::unique_ptr<char, void (*)(void *)> real(realpath(path.c_str(), nullptr), free);
    if (!real)
        return;
    std::string r = real.get();
    const size_t slash = r.rfind('/');
    const std::string dir = slash == 0 || slash == std::string::npos ? "/" : r.substr(0, slash);
    for (const char *suffix : {"", ".new"}) {
        const std::string name = ".orvane-rollback-" + std::to_string((unsigned long long) st.st_ino) + suffix;
        // statx: a planted file past what a 32-bit off_t holds is seen too.
        struct statx ls;
        if (statx(AT_FDCWD, ((dir == "/" ? "" : dir) + "/" + name).c_str(), AT_SYMLINK_NOFOLLOW,
                  STATX_INO | STATX_MTIME, &ls) != 0)
            continue;
        // Once: a marker of that very file in the rollback folder says it was told.
        Folder f;
        std::string ignored;
        if (open_folder(true, f, ignored)) {
            char marker[128];
            snprintf(marker, sizeof marker, "seen-%llx-%llu-%lld.%ld",
                     (unsigned long long) makedev(ls.stx_dev_major, ls.stx_dev_minor),
                     (unsigned long long) ls.stx_ino, (long long) ls.stx_mtime.tv_sec, (long) ls.stx_mtime.tv_nsec);
            int m = openat(f.fd, marker, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (m < 0)
                continue;
            close(m);
        }
        notice(path + ": " + name + " beside it was left by an earlier version of orvane-host, or put there by "
                                    "someone else; it is not applied (remove it if it is yours)");
    }
}

// Files this process is updating: its own opens of them neither wait for
// the lock nor judge the record.
std::mutex held_lock;
std::multiset<std::pair<dev_t, ino_t>> &held()
{
    static std::multiset<std::pair<dev_t, ino_t>> h;
    return h;
}

bool is_held(const struct stat &st)
{
    std::lock_guard<std::mutex> g(held_lock);
    return held().count({st.st_dev, st.st_ino}) > 0;
}

// The file as putting its record back leaves it: the file's bytes below the
// cut, the record's old bytes above.
class OldView : public FileBackend {
public:
    OldView(int fd, int rfd, const Record &r)
        : fd_(fd), rfd_(rfd), cut_((off_t) r.cut), length_((off_t) r.old_len), old_at_((off_t) r.header_size()) {}
    ~OldView() override
    {
        close(fd_);
        close(rfd_);
    }
    size_t read(void *buf, size_t n) override
    {
        size_t done = 0;
        while (done < n && pos_ < length_) {
            size_t take = (size_t) std::min<off_t>((off_t) std::min<size_t>(n - done, kChunk), length_ - pos_);
            size_t got;
            if (pos_ < cut_) {
                take = (size_t) std::min<off_t>((off_t) take, cut_ - pos_);
                got = pread_full(fd_, (char *) buf + done, take, pos_);
            } else {
                got = pread_full(rfd_, (char *) buf + done, take, old_at_ + (pos_ - cut_));
            }
            done += got;
            pos_ += (off_t) got;
            if (got < take)
                break;
        }
        eof_ = done < n;
        return done;
    }
    size_t write(const void *, size_t) override
    {
        errno = EBADF;
        return 0;
    }
    int seek(long offset, int whence) override
    {
        if (!seek_position(pos_, length_, offset, whence))
            return -1;
        eof_ = false;
        return 0;
    }
    long tell() override { return (long) pos_; }
    bool eof() override { return eof_; }
    int truncate(long) override { return -1; }

private:
    int fd_, rfd_;
    off_t cut_, length_, old_at_, pos_ = 0;
    bool eof_ = false;
};

std::string recover_hint(const std::string &path)
{
    return "`orvane-host tag --recover " + path + "`";
}

// Under the file's exclusive lock: what a writer does with the file's record
// before it changes the file. False, with the reason, when the edit must not
// go on. `asked`: the user named the file for recovery, so a record from
// another machine or a running process is applied as well.
bool settle(const std::string &path, int fd, bool asked, bool forward, Recovery &done, std::string &said)
{
    done = Recovery::Nothing;
    Identity now;
    if (!identity_of(fd, now)) {
        said = path + ": " + why(errno);
        done = Recovery::Failed;
        return false;
    }
    Folder f;
    std::string reason;
    if (!open_folder(false, f, reason))
        return true; // no folder, no record
    const std::string name = record_name(now);
    // A record an edit of ours was killed while writing: the file was not
    // touched on its account, and under the lock no edit is writing it now.
    unlinkat(f.fd, (name + ".new").c_str(), 0);
    Judged j;
    judge(f.fd, name, fd, now, j);
    const std::string where = f.path + "/" + name;
    switch (j.verdict) {
    case Verdict::Absent:
        return true;
    case Verdict::Unreadable:
        said = path + ": its rollback record " + where + " cannot be read (" + j.why + "); it is left as it is";
        done = Recovery::Refused;
        return false;
    case Verdict::Untrusted:
        said = path + ": " + where + " is not a rollback record to trust (" + j.why + "); it is left as it is";
        done = Recovery::Refused;
        return false;
    case Verdict::Damaged:
    case Verdict::OtherFile:
    case Verdict::Changed:
    case Verdict::Whole:
    case Verdict::Interrupted:
        break;
    }
    if (!j.elsewhere.empty() && !asked) {
        said = path + ": a tag edit of it is pending (" + j.elsewhere + "); " + recover_hint(path) +
               " settles it";
        done = Recovery::Refused;
        return false;
    }
    if (j.verdict == Verdict::Interrupted) {
        if (!apply_side(fd, j.rfd, j.rec, forward, reason)) {
            said = path + ": an interrupted tag edit could not be " + (forward ? "finished" : "undone") + ": " +
                   reason;
            done = Recovery::Failed;
            return false;
        }
        done = forward ? Recovery::Finished : Recovery::PutBack;
        said = path + (forward ? ": a tag edit was interrupted; it was finished, the new tag is in"
                               : ": a tag edit was interrupted; the old tag was put back");
    } else {
        done = Recovery::Dropped;
        said = path + ": a rollback record of an earlier edit was dropped (" + j.why + "); the file is left as it is";
    }
    if (!drop(f.fd, name, reason)) {
        said = path + ": " + reason;
        done = Recovery::Failed;
        return false;
    }
    return true;
}

} // namespace

void set_notice_handler(NoticeHandler handler)
{
    std::lock_guard<std::mutex> g(notice_lock);
    notice_handler() = std::move(handler);
}

std::string take_open_problem()
{
    std::string s;
    s.swap(open_problem);
    return s;
}

std::string rollback_folder(bool create, std::string &reason)
{
    Folder f;
    return open_folder(create, f, reason) ? f.path : std::string();
}

bool lock_file(int fd, bool exclusive, int wait_ms) { return take_lock(fd, exclusive ? LOCK_EX : LOCK_SH, wait_ms); }

std::string record_path_of(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return "";
    Identity id;
    const bool ok = identity_of(fd, id);
    close(fd);
    std::string reason;
    const std::string dir = rollback_folder(false, reason);
    if (!ok || dir.empty())
        return "";
    return dir + "/" + record_name(id);
}

// ---- the update ----

namespace {

// The file as the update has made it, from the cut on: held in memory, and
// past kSpill in a nameless file in the rollback folder, so that the tag
// writer's changes stay within a small memory bound whatever their size.
class Shadow {
public:
    static const size_t kSpill = 8u << 20;
    ~Shadow()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    uint64_t size() const { return size_; }

    bool read(uint64_t at, void *buf, size_t n) const
    {
        if (fd_ < 0) {
            std::memcpy(buf, mem_.data() + at, n);
            return true;
        }
        return pread_full(fd_, buf, n, (off_t) at) == n;
    }

    bool write(uint64_t at, const void *buf, size_t n, int dirfd, int &err)
    {
        if (at + n > size_ && !resize(at + n, dirfd, err))
            return false;
        if (fd_ < 0) {
            std::memcpy(mem_.data() + at, buf, n);
            return true;
        }
        if (!pwrite_full(fd_, buf, n, (off_t) at)) {
            err = errno;
            return false;
        }
        return true;
    }

    bool resize(uint64_t n, int dirfd, int &err)
    {
        if (n > kMaxSide) {
            err = EFBIG;
            return false;
        }
        if (fd_ < 0 && n > kSpill && !spill(dirfd, err))
            return false;
        if (fd_ < 0) {
            mem_.resize((size_t) n);
        } else if (ftruncate(fd_, (off_t) n) != 0) {
            err = errno;
            return false;
        }
        size_ = n;
        return true;
    }

    // Puts `front` before what it holds.
    bool prepend(const std::vector<uint8_t> &front, int dirfd, int &err)
    {
        if (fd_ < 0 && size_ + front.size() <= kSpill) {
            mem_.insert(mem_.begin(), front.begin(), front.end());
            size_ += front.size();
            return true;
        }
        Shadow moved;
        if (!moved.resize(size_ + front.size(), dirfd, err) || !moved.write(0, front.data(), front.size(), dirfd, err))
            return false;
        std::vector<uint8_t> buf(kChunk);
        for (uint64_t done = 0; done < size_;) {
            const size_t take = (size_t) std::min<uint64_t>(size_ - done, buf.size());
            if (!read(done, buf.data(), take)) {
                err = errno ? errno : EIO;
                return false;
            }
            if (!moved.write(front.size() + done, buf.data(), take, dirfd, err))
                return false;
            done += take;
        }
        std::swap(mem_, moved.mem_);
        std::swap(fd_, moved.fd_);
        std::swap(size_, moved.size_);
        return true;
    }

private:
    bool spill(int dirfd, int &err)
    {
        int fd = openat(dirfd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd < 0) {
            char name[64];
            snprintf(name, sizeof name, "spill-%d-%p", (int) getpid(), (void *) this);
            fd = openat(dirfd, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (fd >= 0)
                unlinkat(dirfd, name, 0);
        }
        if (fd < 0) {
            err = errno;
            return false;
        }
        if (!mem_.empty() && !pwrite_full(fd, mem_.data(), mem_.size(), 0)) {
            err = errno;
            close(fd);
            return false;
        }
        fd_ = fd;
        std::vector<uint8_t>().swap(mem_);
        return true;
    }

    std::vector<uint8_t> mem_;
    int fd_ = -1;
    uint64_t size_ = 0;
};

} // namespace

struct FileUpdate::State {
    std::string path;
    int fd = -1;
    Folder folder;
    Identity id;
    std::string name; // the record's, in the folder
    off_t original_length = 0;
    struct timespec original_mtime {};
    bool changed = false; // cut and shadow hold a change
    off_t cut = 0;        // the lowest byte changed
    Shadow shadow;        // the file from the cut on, as changed
    bool failed = false;
    std::string error;
    bool finished = false, committed = false, recorded = false;
    std::string warning;

    void fail(const std::string &what, int err)
    {
        if (!failed) {
            failed = true;
            error = path + ": " + what + ": " + why(err);
        }
    }

    off_t size() const { return changed ? cut + (off_t) shadow.size() : original_length; }

    // Makes the shadow reach down to `at` (bytes below it as the file holds
    // them, which it still does).
    bool reach(off_t at)
    {
        if (failed)
            return false;
        at = std::min(at, original_length);
        int err = 0;
        if (!changed) {
            // The first change: the shadow starts as the file from there on.
            cut = at;
            changed = true;
            const uint64_t n = (uint64_t) (original_length - at);
            if (!shadow.resize(n, folder.fd, err)) {
                fail(err == EFBIG ? "the change is larger than a rollback record holds"
                                  : "cannot hold the change in " + folder.path,
                     err);
                return false;
            }
            std::vector<uint8_t> buf(kChunk);
            for (uint64_t done = 0; done < n;) {
                const size_t take = (size_t) std::min<uint64_t>(n - done, buf.size());
                if (pread_full(fd, buf.data(), take, at + (off_t) done) != take) {
                    fail("cannot read it", errno ? errno : EIO);
                    return false;
                }
                if (!shadow.write(done, buf.data(), take, folder.fd, err)) {
                    fail("cannot hold the change in " + folder.path, err);
                    return false;
                }
                done += take;
            }
            return true;
        }
        if (at >= cut)
            return true;
        std::vector<uint8_t> front((size_t) (cut - at));
        if (pread_full(fd, front.data(), front.size(), at) != front.size()) {
            fail("cannot read it", errno ? errno : EIO);
            return false;
        }
        if (!shadow.prepend(front, folder.fd, err)) {
            fail("cannot hold the change in " + folder.path, err);
            return false;
        }
        cut = at;
        return true;
    }

    // Writes the record (old bytes from the file, new from the shadow),
    // durably, under its name.
    bool write_record(Record &r, std::string &reason)
    {
        r.uid = geteuid();
        r.id = id;
        r.pid = (uint32_t) getpid();
        r.start = start_time_of(getpid());
        r.made = (uint64_t) time(nullptr);
        r.cut = (uint64_t) cut;
        r.old_len = (uint64_t) original_length;
        r.new_len = (uint64_t) size();
        r.boot = boot_id();
        r.host = host_name();
        {
            std::unique_ptr<char, void (*)(void *)> real(realpath(path.c_str(), nullptr), free);
            r.path = real ? real.get() : path;
            if (r.path.size() > kMaxPath)
                r.path.resize(kMaxPath);
        }
        if (getrandom(r.edit_id, sizeof r.edit_id, 0) != (ssize_t) sizeof r.edit_id) {
            for (size_t i = 0; i < sizeof r.edit_id; i++)
                r.edit_id[i] = (uint8_t) (std::rand() ^ (int) (r.start >> (i % 8)));
        }
        std::vector<uint8_t> buf(kChunk);
        r.anchor_len = (uint32_t) std::min<uint64_t>(r.cut, kAnchorMax);
        if (!crc_of(fd, (off_t) (r.cut - r.anchor_len), r.anchor_len, r.anchor_crc, buf)) {
            reason = "cannot read it: " + why(errno ? errno : EIO);
            return false;
        }
        const std::vector<uint8_t> head = encode(r);
        const std::string temp = name + ".new", shown = folder.path + "/" + name;
        // A record a killed edit of ours left half written: this user's own.
        unlinkat(folder.fd, temp.c_str(), 0);
        int t = openat(folder.fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (t < 0) {
            reason = "cannot write its rollback record " + shown + ": " + why(errno);
            return false;
        }
        int err = 0;
        bool ok = write_full(t, head.data(), head.size());
        uint32_t crc = 0;
        for (uint64_t done = 0, n = r.old_bytes(); ok && done < n;) {
            const size_t take = (size_t) std::min<uint64_t>(n - done, buf.size());
            if (pread_full(fd, buf.data(), take, (off_t) (r.cut + done)) != take) {
                errno = errno ? errno : EIO;
                ok = false;
                break;
            }
            crc = crc32(crc, buf.data(), take);
            ok = write_full(t, buf.data(), take);
            done += take;
        }
        for (uint64_t done = 0, n = r.new_bytes(); ok && done < n;) {
            const size_t take = (size_t) std::min<uint64_t>(n - done, buf.size());
            if (!shadow.read(done, buf.data(), take)) {
                errno = errno ? errno : EIO;
                ok = false;
                break;
            }
            crc = crc32(crc, buf.data(), take);
            ok = write_full(t, buf.data(), take);
            done += take;
        }
        uint8_t tail[kTrailer];
        put_le(tail, crc, 4);
        ok = ok && write_full(t, tail, kTrailer);
        ok = ok && fsync(t) == 0;
        if (!ok)
            err = errno;
        if (close(t) != 0 && ok) {
            err = errno;
            ok = false;
        }
        if (ok && renameat(folder.fd, temp.c_str(), folder.fd, name.c_str()) != 0) {
            err = errno;
            ok = false;
        }
        if (!ok) {
            unlinkat(folder.fd, temp.c_str(), 0);
            reason = "cannot write its rollback record " + shown + ": " + why(err);
            return false;
        }
        recorded = true;
        if ((err = sync_fd(folder.fd)) != 0) {
            reason = "cannot sync the folder " + folder.path + ": " + why(err);
            return false;
        }
        return true;
    }

    // Puts the old bytes back from the record once the file was touched,
    // then removes the record.
    bool restore(std::string &reason)
    {
        if (!recorded)
            return true;
        Judged j;
        judge(folder.fd, name, fd, id, j);
        if (j.verdict == Verdict::Interrupted && !apply_side(fd, j.rfd, j.rec, false, reason))
            return false;
        if (j.verdict != Verdict::Interrupted && j.verdict != Verdict::Whole) {
            reason = "its rollback record " + folder.path + "/" + name + " is not whole (" + j.why + ")";
            return false;
        }
        if (j.verdict == Verdict::Whole && j.fit != Fit::WhollyOld &&
            !apply_side(fd, j.rfd, j.rec, false, reason))
            return false;
        // Put back at once, the file is as it was, its time too.
        const struct timespec times[2] = {{0, UTIME_OMIT}, original_mtime};
        futimens(fd, times);
        if (!drop(folder.fd, name, reason))
            return false;
        recorded = false;
        return true;
    }
};

namespace {

// The update's handle: it reads the file below the cut and the shadow
// above; every change goes to the shadow.
class JournalBackend : public FileBackend {
public:
    explicit JournalBackend(FileUpdate::State &s) : s_(s) {}

    size_t read(void *buf, size_t n) override
    {
        const off_t size = s_.size();
        size_t done = 0;
        while (done < n && pos_ < size) {
            size_t take = (size_t) std::min<off_t>((off_t) (n - done), size - pos_);
            bool ok;
            if (!s_.changed || pos_ < s_.cut) {
                if (s_.changed)
                    take = (size_t) std::min<off_t>((off_t) take, s_.cut - pos_);
                size_t got = pread_full(s_.fd, (char *) buf + done, take, pos_);
                ok = got == take;
                take = got;
            } else {
                ok = s_.shadow.read((uint64_t) (pos_ - s_.cut), (char *) buf + done, take);
                if (!ok)
                    take = 0;
            }
            done += take;
            pos_ += (off_t) take;
            if (!ok)
                break;
        }
        eof_ = done < n;
        return done;
    }

    size_t write(const void *buf, size_t n) override
    {
        if (n == 0)
            return 0;
        off_t end;
        if (s_.finished || __builtin_add_overflow(pos_, (off_t) n, &end) || !s_.reach(pos_))
            return 0;
        int err = 0;
        if (!s_.shadow.write((uint64_t) (pos_ - s_.cut), buf, n, s_.folder.fd, err)) {
            s_.fail(err == EFBIG ? "the change is larger than a rollback record holds"
                                 : "cannot hold the change in " + s_.folder.path,
                    err);
            return 0;
        }
        pos_ = end;
        return n;
    }

    int seek(long offset, int whence) override
    {
        if (!seek_position(pos_, s_.size(), offset, whence))
            return -1;
        eof_ = false;
        return 0;
    }

    long tell() override { return (long) pos_; }
    bool eof() override { return eof_; }

    int truncate(long length) override
    {
        if (length < 0 || s_.finished || !s_.reach((off_t) length))
            return -1;
        int err = 0;
        if (!s_.shadow.resize((uint64_t) ((off_t) length - s_.cut), s_.folder.fd, err)) {
            s_.fail(err == EFBIG ? "the change is larger than a rollback record holds"
                                 : "cannot hold the change in " + s_.folder.path,
                    err);
            return -1;
        }
        return 0;
    }

private:
    FileUpdate::State &s_;
    off_t pos_ = 0;
    bool eof_ = false;
};

} // namespace

std::unique_ptr<FileUpdate> FileUpdate::begin(const std::string &uri, std::string &error, int wait_ms)
{
    std::string path = uri_to_path(uri);
    if (path.empty()) {
        error = uri + ": not a local file";
        return nullptr;
    }
    auto s = std::make_unique<State>();
    s->path = path;
    s->fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (s->fd < 0) {
        error = path + ": cannot open for writing: " + why(errno);
        return nullptr;
    }
    std::unique_ptr<FileUpdate> u(new FileUpdate);
    u->s_ = std::move(s);
    State &st = *u->s_;
    struct stat sb;
    if (fstat(st.fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
        error = path + ": not a regular file";
        return nullptr;
    }
    fcntl(st.fd, F_SETFL, fcntl(st.fd, F_GETFL) & ~O_NONBLOCK);
    std::string reason;
    if (!open_folder(true, st.folder, reason)) {
        error = path + ": " + reason;
        return nullptr;
    }
    if (!take_lock(st.fd, LOCK_EX, wait_ms)) {
        char waited[32];
        snprintf(waited, sizeof waited, "%.1f", wait_ms / 1000.0);
        error = errno == EWOULDBLOCK ? path + ": another program is updating it (waited " + waited + " s)"
                                     : path + ": cannot lock it: " + why(errno);
        return nullptr;
    }
    // Whoever held the lock may have deleted the file or put another under
    // its name meanwhile (convert --delete-input does): an edit of what is
    // no longer the file would report success into nothing.
    struct stat named;
    const bool gone = stat(path.c_str(), &named) != 0;
    if (gone || named.st_dev != sb.st_dev || named.st_ino != sb.st_ino) {
        error = path + (gone && errno == ENOENT ? ": it was deleted while this waited for another program"
                        : gone ? ": cannot look at it: " + why(errno)
                               : ": another file was put under its name while this waited for another program");
        return nullptr;
    }
    report_legacy(path, sb);
    Recovery done;
    std::string said;
    if (!settle(path, st.fd, false, false, done, said)) {
        error = said;
        return nullptr;
    }
    if (done != Recovery::Nothing)
        notice(said);
    if (!identity_of(st.fd, st.id) || fstat(st.fd, &sb) != 0) {
        error = path + ": " + why(errno);
        return nullptr;
    }
    st.name = record_name(st.id);
    st.original_length = sb.st_size;
    st.original_mtime = sb.st_mtim;
    {
        std::lock_guard<std::mutex> g(held_lock);
        held().insert({(dev_t) st.id.dev, (ino_t) st.id.ino});
    }
    u->file_ = vfs_from_backend(std::make_unique<JournalBackend>(st));
    return u;
}

FileUpdate::~FileUpdate()
{
    if (!s_)
        return;
    if (file_) {
        std::string ignored;
        if (!s_->finished)
            rollback(ignored);
        vfs_fclose(file_);
        std::lock_guard<std::mutex> g(held_lock);
        auto it = held().find({(dev_t) s_->id.dev, (ino_t) s_->id.ino});
        if (it != held().end())
            held().erase(it);
    }
    if (s_->fd >= 0)
        close(s_->fd); // and with it the lock
}

bool FileUpdate::commit(std::string &error)
{
    State &s = *s_;
    if (s.finished) {
        error = s.path + ": the update has already ended";
        return s.committed;
    }
    s.finished = true;
    if (s.failed) {
        error = s.error;
        return false;
    }
    if (!s.changed) {
        s.committed = true;
        return true;
    }
    // The record first, on disk with its folder; then the file; once the
    // file is on disk the record goes, and the file is the new one.
    Record r;
    std::string reason;
    if (!s.write_record(r, reason)) {
        error = s.path + ": " + reason;
        std::string undo;
        if (!s.restore(undo))
            error += "; " + recover_hint(s.path) + " settles it (" + undo + ")";
        else
            error += "; the file is unchanged";
        return false;
    }
    const uint64_t n = r.new_bytes();
    std::vector<uint8_t> buf(kChunk);
    bool ok = true;
    for (uint64_t done = 0; ok && done < n;) {
        const size_t take = (size_t) std::min<uint64_t>(n - done, buf.size());
        if (!s.shadow.read(done, buf.data(), take)) {
            s.fail("cannot read the change held back", errno ? errno : EIO);
            ok = false;
        } else if (!pwrite_full(s.fd, buf.data(), take, (off_t) (r.cut + done))) {
            s.fail("cannot write", errno);
            ok = false;
        }
        done += take;
    }
    if (ok && ftruncate(s.fd, (off_t) r.new_len) != 0) {
        s.fail("cannot set its length", errno);
        ok = false;
    }
    if (ok && fsync(s.fd) != 0) {
        s.fail("cannot sync it", errno);
        ok = false;
    }
    if (!ok) {
        error = s.error;
        std::string undo;
        if (!s.restore(undo))
            error += "; it could not be put back yet (" + undo + "): " + recover_hint(s.path) + " does it";
        else
            error += "; the file is unchanged";
        return false;
    }
    if (unlinkat(s.folder.fd, s.name.c_str(), 0) != 0) {
        // The file is the new one and on disk; the record left would be
        // taken for a whole new file and dropped.
        s.warning = s.path + ": the rollback record " + s.folder.path + "/" + s.name + " could not be removed (" +
                    why(errno) + ")";
    } else {
        s.recorded = false;
        int err;
        if ((err = sync_fd(s.folder.fd)) != 0)
            s.warning = s.path + ": the folder " + s.folder.path + " could not be synced (" + why(err) +
                        "): after a power loss the edit's record may come back, and is then dropped";
    }
    s.committed = true;
    return true;
}

bool FileUpdate::rollback(std::string &error)
{
    State &s = *s_;
    if (s.finished)
        return !s.recorded;
    s.finished = true;
    std::string reason;
    if (!s.restore(reason)) {
        error = s.path + ": could not be put back yet (" + reason + "); " + recover_hint(s.path) + " does it";
        return false;
    }
    return true;
}

const std::string &FileUpdate::warning() const { return s_->warning; }
const std::string &FileUpdate::failure() const { return s_->error; }
bool FileUpdate::changed() const { return s_->changed || s_->committed; }
const std::string &FileUpdate::path() const { return s_->path; }

// ---- recovering and listing ----

Recovery recover_file(const std::string &path, bool forward, std::string &said, int wait_ms)
{
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        said = path + ": cannot open for writing: " + why(errno);
        return Recovery::Failed;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        said = path + ": not a regular file";
        return Recovery::Failed;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if (!take_lock(fd, LOCK_EX, wait_ms)) {
        said = errno == EWOULDBLOCK ? path + ": another program is updating it" : path + ": cannot lock it: " + why(errno);
        close(fd);
        return Recovery::Failed;
    }
    report_legacy(path, st);
    Recovery done;
    settle(path, fd, true, forward, done, said);
    if (done == Recovery::Nothing)
        said = path + ": no interrupted tag edit";
    close(fd);
    return done;
}

std::vector<RecordSummary> list_records(std::string &error)
{
    std::vector<RecordSummary> out;
    Folder f;
    if (!open_folder(false, f, error))
        return out;
    error.clear();
    int dup_fd = dup(f.fd);
    DIR *d = dup_fd >= 0 ? fdopendir(dup_fd) : nullptr;
    if (!d) {
        error = "cannot read " + f.path + ": " + why(errno);
        if (dup_fd >= 0)
            close(dup_fd);
        return out;
    }
    std::vector<std::string> names;
    while (dirent *e = readdir(d)) {
        const std::string n = e->d_name;
        if (n.size() > 4 && n.compare(n.size() - 4, 4, ".rec") == 0)
            names.push_back(n);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    for (const std::string &n : names) {
        RecordSummary s;
        s.record = f.path + "/" + n;
        // Judged against whatever stands at the path it names now.
        Judged peek;
        peek.rfd = openat(f.fd, n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        struct stat rs;
        if (peek.rfd < 0 || fstat(peek.rfd, &rs) != 0 || !S_ISREG(rs.st_mode) || rs.st_uid != geteuid() ||
            rs.st_nlink != 1 || !decode(peek.rfd, (uint64_t) rs.st_size, peek.rec)) {
            s.state = "not a record to trust, or not whole";
            out.push_back(s);
            continue;
        }
        s.file = peek.rec.path;
        int fd = open(s.file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        Identity now;
        if (fd < 0 || !identity_of(fd, now) || record_name(now) != n) {
            s.state = "its file is gone from there";
            s.orphan = true;
        } else {
            Judged j;
            judge(f.fd, n, fd, now, j);
            switch (j.verdict) {
            case Verdict::Interrupted:
                s.state = "pending: a tag edit was interrupted" + (j.elsewhere.empty() ? "" : " (" + j.elsewhere + ")");
                break;
            case Verdict::OtherFile:
            case Verdict::Changed:
            case Verdict::Whole:
                s.state = "stale: " + j.why;
                s.orphan = j.elsewhere.empty();
                break;
            default:
                s.state = "not usable: " + j.why;
                break;
            }
        }
        if (fd >= 0)
            close(fd);
        out.push_back(s);
    }
    return out;
}

bool prune_records(std::vector<std::string> &said, std::string &error)
{
    const std::vector<RecordSummary> all = list_records(error);
    if (!error.empty())
        return false;
    Folder f;
    if (!open_folder(false, f, error))
        return false;
    bool ok = true;
    // Records half written by edits killed an hour or more ago.
    int dup_fd = dup(f.fd);
    if (DIR *d = dup_fd >= 0 ? fdopendir(dup_fd) : nullptr) {
        std::vector<std::string> half;
        while (dirent *e = readdir(d)) {
            const std::string n = e->d_name;
            struct stat st;
            if (n.size() > 8 && n.compare(n.size() - 8, 8, ".rec.new") == 0 &&
                fstatat(f.fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_mtime + 3600 < time(nullptr))
                half.push_back(n);
        }
        closedir(d);
        for (const std::string &n : half)
            if (unlinkat(f.fd, n.c_str(), 0) == 0)
                said.push_back(f.path + "/" + n + ": removed (a record never finished)");
    } else if (dup_fd >= 0) {
        close(dup_fd);
    }
    for (const RecordSummary &s : all) {
        if (!s.orphan)
            continue;
        const std::string n = s.record.substr(s.record.rfind('/') + 1);
        if (unlinkat(f.fd, n.c_str(), 0) != 0) {
            said.push_back(s.record + ": cannot remove it: " + why(errno));
            ok = false;
        } else {
            said.push_back(s.record + ": removed (" + s.file + ": " + s.state + ")");
        }
    }
    sync_fd(f.fd);
    return ok;
}

// ---- opening ----

namespace {
std::atomic<int> open_wait_ms{10000};
}

void set_open_wait(int ms) { open_wait_ms = ms; }

std::unique_ptr<FileBackend> open_local_file(const std::string &path, bool writable)
{
    const char *mode = writable ? "r+b" : "rb";
    open_problem.clear();
    // Opened without waiting, so that a FIFO (whose open waits for a writer)
    // or a device under the name is refused at once rather than read.
    int fd = open(path.c_str(), (writable ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return nullptr;
    struct stat st;
    int kind = fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : S_ISDIR(st.st_mode) ? EISDIR : ENXIO;
    // The host's positions are glongs: a file they cannot count through is
    // refused as the C library refuses it where its own positions are 32 bits.
    if (!kind && (uint64_t) st.st_size > (uint64_t) std::numeric_limits<glong>::max())
        kind = EOVERFLOW;
    if (kind || fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
        const int err = kind ? kind : errno;
        close(fd);
        errno = err;
        return nullptr;
    }
    auto plain = [&]() -> std::unique_ptr<FileBackend> {
        FILE *f = fdopen(fd, mode);
        if (!f) {
            const int err = errno;
            close(fd);
            errno = err;
            return nullptr;
        }
        return stdio_backend(f);
    };
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || is_held(st))
        return plain();
    report_legacy(path, st);
    Identity now;
    Folder folder;
    std::string reason;
    if (!identity_of(fd, now) || !open_folder(false, folder, reason))
        return plain();
    const std::string name = record_name(now);
    struct stat rs;
    if (fstatat(folder.fd, name.c_str(), &rs, AT_SYMLINK_NOFOLLOW) != 0)
        return plain();

    if (writable) {
        // Put back first, as an update would.
        if (!take_lock(fd, LOCK_EX, open_wait_ms)) {
            close(fd);
            errno = EBUSY;
            return nullptr;
        }
        Recovery done;
        std::string said;
        if (!settle(path, fd, false, false, done, said)) {
            open_problem = said;
            close(fd);
            errno = EBUSY;
            return nullptr;
        }
        if (done != Recovery::Nothing)
            notice(said);
        flock(fd, LOCK_UN);
        return plain();
    }

    // An edit of this file was interrupted, or another program is making
    // one now: judged under the shared lock, which an edit holds exclusive
    // from its first read to its last write.
    const bool locked = take_lock(fd, LOCK_SH, open_wait_ms);
    Judged j;
    judge(folder.fd, name, fd, now, j);
    if (locked)
        flock(fd, LOCK_UN);
    const std::string where = folder.path + "/" + name;
    switch (j.verdict) {
    case Verdict::Absent:
        return plain();
    case Verdict::Unreadable:
        open_problem = path + ": the rollback record of an interrupted tag edit, " + where + ", cannot be read (" +
                       j.why + "); the file may be cut short";
        close(fd);
        errno = EIO;
        return nullptr;
    case Verdict::Untrusted:
        notice(path + ": " + where + " is not a rollback record to trust (" + j.why + "); not applied");
        return plain();
    case Verdict::Damaged:
    case Verdict::OtherFile:
    case Verdict::Changed:
        notice(path + ": a rollback record of an earlier edit does not fit it (" + j.why +
               "); not applied, the file is read as it is");
        return plain();
    case Verdict::Whole:
        if (locked)
            return plain();
        break; // an edit under way: the file as it was
    case Verdict::Interrupted:
        break;
    }
    if (!locked)
        notice(path + ": another program is updating it; read as it was before");
    else
        notice(path + ": a tag edit was interrupted; " + recover_hint(path) +
               " puts the old tag back (read here as it will be then)");
    const int rfd = j.rfd;
    j.rfd = -1;
    return std::make_unique<OldView>(fd, rfd, j.rec);
}

} // namespace orvane
