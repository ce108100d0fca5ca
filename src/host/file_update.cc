// SPDX-License-Identifier: BSD-2-Clause
#include "file_update.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <mutex>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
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

bool pwrite_full(int fd, const void *buf, size_t n, off_t at)
{
    size_t done = 0;
    while (done < n) {
        ssize_t r = pwrite(fd, (const char *) buf + done, n - done, at + (off_t) done);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            return false;
        if (r == 0) {
            errno = EIO;
            return false;
        }
        done += (size_t) r;
    }
    return true;
}

int sync_dir(const std::string &dir)
{
    int d = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (d < 0)
        return errno;
    int err = fsync(d) == 0 ? 0 : errno;
    close(d);
    return err;
}

std::string why(int err) { return std::strerror(err); }

// ---- the rollback record ----
//
//   0  8  "ORVRBCK1"
//   8  4  layout version, 1
//  12  4  header length, 64
//  16  8  device of the file
//  24  8  inode of the file
//  32  8  the file's length before the update
//  40  8  offset from which the bytes below were saved
//  48  4  anchor length a: the a bytes before the offset, which no update
//  52  4    changes, are checked (CRC-32) before the record is applied
//  56  4  zero
//  60  4  CRC-32 of bytes 0 to 59
//  64     the saved bytes (length - offset of them)
//  end 4  CRC-32 of the saved bytes
// All numbers little-endian.

const char kMagic[8] = {'O', 'R', 'V', 'R', 'B', 'C', 'K', '1'};
const size_t kHeaderBytes = 64, kTrailerBytes = 4;
const uint32_t kAnchorMax = 4096;
const size_t kChunk = 1 << 20;

struct RecordHeader {
    uint64_t dev = 0, ino = 0, length = 0, offset = 0;
    uint32_t anchor_len = 0, anchor_crc = 0;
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

void encode(const RecordHeader &h, uint8_t out[kHeaderBytes])
{
    std::memset(out, 0, kHeaderBytes);
    std::memcpy(out, kMagic, 8);
    put_le(out + 8, 1, 4);
    put_le(out + 12, kHeaderBytes, 4);
    put_le(out + 16, h.dev, 8);
    put_le(out + 24, h.ino, 8);
    put_le(out + 32, h.length, 8);
    put_le(out + 40, h.offset, 8);
    put_le(out + 48, h.anchor_len, 4);
    put_le(out + 52, h.anchor_crc, 4);
    put_le(out + 60, crc32(0, out, 60), 4);
}

bool decode(const uint8_t in[kHeaderBytes], RecordHeader &h)
{
    if (std::memcmp(in, kMagic, 8) != 0 || get_le(in + 8, 4) != 1 || get_le(in + 12, 4) != kHeaderBytes ||
        get_le(in + 60, 4) != crc32(0, in, 60))
        return false;
    h.dev = get_le(in + 16, 8);
    h.ino = get_le(in + 24, 8);
    h.length = get_le(in + 32, 8);
    h.offset = get_le(in + 40, 8);
    h.anchor_len = (uint32_t) get_le(in + 48, 4);
    h.anchor_crc = (uint32_t) get_le(in + 52, 4);
    return true;
}

// Where the record of a file lives: in the folder of its real path, named
// after its inode, so that a rename within the folder or a symbolic link
// still finds it.
struct Place {
    std::string dir, record, temp;
};

bool place_of(const std::string &path, ino_t ino, Place &p)
{
    // Freed however the copy ends: it may fail by throwing.
    std::unique_ptr<char, void (*)(void *)> real(realpath(path.c_str(), nullptr), free);
    if (!real)
        return false;
    std::string r = real.get();
    real.reset();
    size_t slash = r.rfind('/');
    p.dir = slash == 0 || slash == std::string::npos ? "/" : r.substr(0, slash);
    p.record = (p.dir == "/" ? "" : p.dir) + "/.orvane-rollback-" + std::to_string((unsigned long long) ino);
    p.temp = p.record + ".new";
    return true;
}

// CRC-32 of n bytes of fd from `at`; false when they cannot all be read.
bool crc_of(int fd, off_t at, uint64_t n, uint32_t &crc, std::vector<uint8_t> &buf)
{
    crc = 0;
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

bool fits_off_t(uint64_t v) { return v <= (uint64_t) std::numeric_limits<off_t>::max(); }

enum class RecordState { Absent, Invalid, Valid, Unreadable };

// Opens and checks the record of the file open as fd. A record that is not
// whole, not this file's, or whose anchor bytes no longer match the file is
// Invalid: it belongs to an update that never touched this file as it is.
RecordState read_record(const std::string &record, int fd, const struct stat &st, RecordHeader &h, int &rfd,
                        std::string &reason)
{
    rfd = open(record.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (rfd < 0) {
        if (errno == ENOENT)
            return RecordState::Absent;
        reason = "cannot read " + record + ": " + why(errno);
        return errno == ELOOP ? RecordState::Invalid : RecordState::Unreadable;
    }
    auto invalid = [&] {
        close(rfd);
        rfd = -1;
        return RecordState::Invalid;
    };
    struct stat rs, fs;
    uint8_t head[kHeaderBytes];
    if (fstat(rfd, &rs) != 0 || !S_ISREG(rs.st_mode) || (uint64_t) rs.st_size < kHeaderBytes + kTrailerBytes ||
        pread_full(rfd, head, kHeaderBytes, 0) != kHeaderBytes || !decode(head, h))
        return invalid();
    if (h.offset > h.length || !fits_off_t(h.length) ||
        (uint64_t) rs.st_size - kHeaderBytes - kTrailerBytes != h.length - h.offset)
        return invalid();
    if (h.dev != (uint64_t) st.st_dev || h.ino != (uint64_t) st.st_ino)
        return invalid();
    std::vector<uint8_t> buf(kChunk);
    uint32_t crc, stored;
    uint8_t tail[kTrailerBytes];
    if (!crc_of(rfd, (off_t) kHeaderBytes, h.length - h.offset, crc, buf) ||
        pread_full(rfd, tail, kTrailerBytes, rs.st_size - (off_t) kTrailerBytes) != kTrailerBytes)
        return invalid();
    stored = (uint32_t) get_le(tail, 4);
    if (crc != stored)
        return invalid();
    if (fstat(fd, &fs) != 0 || (uint64_t) fs.st_size < h.offset || h.anchor_len > kAnchorMax ||
        h.anchor_len > h.offset)
        return invalid();
    if (!crc_of(fd, (off_t) (h.offset - h.anchor_len), h.anchor_len, crc, buf) || crc != h.anchor_crc)
        return invalid();
    return RecordState::Valid;
}

// Puts the saved bytes back and the length as it was, and syncs the file.
bool apply_record(int fd, int rfd, const RecordHeader &h, std::string &reason)
{
    std::vector<uint8_t> buf(kChunk);
    uint64_t n = h.length - h.offset, done = 0;
    while (done < n) {
        size_t take = (size_t) std::min<uint64_t>(n - done, buf.size());
        if (pread_full(rfd, buf.data(), take, (off_t) (kHeaderBytes + done)) != take) {
            reason = "cannot read the rollback record";
            return false;
        }
        if (!pwrite_full(fd, buf.data(), take, (off_t) (h.offset + done))) {
            reason = "cannot write: " + why(errno);
            return false;
        }
        done += take;
    }
    if (ftruncate(fd, (off_t) h.length) != 0) {
        reason = "cannot set its length: " + why(errno);
        return false;
    }
    if (fsync(fd) != 0) {
        reason = "cannot sync it: " + why(errno);
        return false;
    }
    return true;
}

// Under the file's lock: a record left by an update that did not end is
// applied and removed; one that is not valid, and a record that was never
// finished (the .new one), are removed. False, with the reason, when the
// file could not be put back.
bool recover(int fd, const struct stat &st, const Place &p, std::string &reason)
{
    // A record still being written when its update died: the file was not
    // touched on its account.
    if (unlink(p.temp.c_str()) != 0 && errno != ENOENT) {
        reason = "cannot remove " + p.temp + ": " + why(errno);
        return false;
    }
    RecordHeader h;
    int rfd;
    switch (read_record(p.record, fd, st, h, rfd, reason)) {
    case RecordState::Absent:
        return true;
    case RecordState::Unreadable:
        return false;
    case RecordState::Invalid:
        break;
    case RecordState::Valid: {
        bool ok = apply_record(fd, rfd, h, reason);
        close(rfd);
        if (!ok)
            return false;
        break;
    }
    }
    if (unlink(p.record.c_str()) != 0 && errno != ENOENT) {
        reason = "cannot remove " + p.record + ": " + why(errno);
        return false;
    }
    sync_dir(p.dir);
    return true;
}

// Waits for the exclusive lock, polling, until wait_ms have passed.
bool lock_exclusive(int fd, int wait_ms)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    int nap = 1;
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0)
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

// Files this process is updating: its own opens of them neither wait for
// the lock nor take the record for an interrupted update's.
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

// A file seen as it was before an update that cannot be finished here: the
// bytes below the record's offset from the file, the rest from the record.
class RecordView : public FileBackend {
public:
    RecordView(int fd, int rfd, const RecordHeader &h)
        : fd_(fd), rfd_(rfd), offset_((off_t) h.offset), length_((off_t) h.length) {}
    ~RecordView() override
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
            if (pos_ < offset_) {
                take = (size_t) std::min<off_t>((off_t) take, offset_ - pos_);
                got = pread_full(fd_, (char *) buf + done, take, pos_);
            } else {
                got = pread_full(rfd_, (char *) buf + done, take, (off_t) kHeaderBytes + (pos_ - offset_));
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
    off_t offset_, length_, pos_ = 0;
    bool eof_ = false;
};

} // namespace

// ---- the update ----

struct FileUpdate::State {
    std::string path;
    Place place;
    int fd = -1;
    struct stat st {};
    off_t original_length = 0; // when the update began
    off_t size = 0;            // as the update has made it so far
    bool recorded = false;     // a record of the bytes from saved_from on exists
    off_t saved_from = 0;
    bool failed = false;
    std::string error;
    bool finished = false, committed = false;
    std::string warning;
    // Consecutive small writes are gathered here, at pending_at.
    std::vector<uint8_t> pending;
    off_t pending_at = 0;

    void fail(const std::string &what, int err)
    {
        if (!failed) {
            failed = true;
            error = path + ": " + what + ": " + why(err);
        }
    }

    bool flush()
    {
        if (pending.empty())
            return !failed;
        bool ok = pwrite_full(fd, pending.data(), pending.size(), pending_at);
        if (!ok)
            fail("cannot write", errno);
        pending.clear();
        return ok && !failed;
    }

    // Copies n bytes from `from` at `at` to `to`, adding them to crc.
    bool copy(int from, off_t at, uint64_t n, int to, uint32_t &crc, std::vector<uint8_t> &buf, int &err)
    {
        while (n > 0) {
            size_t take = (size_t) std::min<uint64_t>(n, buf.size());
            if (pread_full(from, buf.data(), take, at) != take) {
                err = errno ? errno : EIO;
                return false;
            }
            crc = crc32(crc, buf.data(), take);
            size_t done = 0;
            while (done < take) {
                ssize_t w = ::write(to, buf.data() + done, take - done);
                if (w < 0 && errno == EINTR)
                    continue;
                if (w <= 0) {
                    err = w < 0 ? errno : EIO;
                    return false;
                }
                done += (size_t) w;
            }
            at += (off_t) take;
            n -= take;
        }
        return true;
    }

    // Before anything from `from` on changes: the record holds the original
    // bytes from there to the original end, and is on disk.
    bool save_from(off_t from)
    {
        if (failed)
            return false;
        from = std::min(from, original_length);
        if (recorded && from >= saved_from)
            return true;

        RecordHeader h;
        h.dev = (uint64_t) st.st_dev;
        h.ino = (uint64_t) st.st_ino;
        h.length = (uint64_t) original_length;
        h.offset = (uint64_t) from;
        h.anchor_len = (uint32_t) std::min<off_t>(from, (off_t) kAnchorMax);
        std::vector<uint8_t> buf(kChunk);
        int err = 0;
        const char *what = "cannot save the rollback record ";
        if (!crc_of(fd, from - (off_t) h.anchor_len, h.anchor_len, h.anchor_crc, buf)) {
            fail("cannot read it", errno ? errno : EIO);
            return false;
        }
        uint8_t head[kHeaderBytes];
        encode(h, head);

        // A fresh file, never one that something else put under the name.
        if (unlink(place.temp.c_str()) != 0 && errno != ENOENT) {
            fail(what + place.temp, errno);
            return false;
        }
        int t = open(place.temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (t < 0) {
            fail(what + place.temp, errno);
            return false;
        }
        uint32_t crc = 0;
        bool ok = true;
        {
            size_t done = 0;
            while (ok && done < kHeaderBytes) {
                ssize_t w = ::write(t, head + done, kHeaderBytes - done);
                if (w < 0 && errno == EINTR)
                    continue;
                if (w <= 0) {
                    err = w < 0 ? errno : EIO;
                    ok = false;
                } else {
                    done += (size_t) w;
                }
            }
        }
        // Below the old offset the file still holds its original bytes; from
        // there on they are in the old record.
        off_t file_end = recorded ? saved_from : original_length;
        ok = ok && copy(fd, from, (uint64_t) (file_end - from), t, crc, buf, err);
        if (ok && recorded) {
            int old = open(place.record.c_str(), O_RDONLY | O_CLOEXEC);
            if (old < 0) {
                err = errno;
                ok = false;
            } else {
                ok = copy(old, (off_t) kHeaderBytes, (uint64_t) (original_length - saved_from), t, crc, buf, err);
                close(old);
            }
        }
        if (ok) {
            uint8_t tail[kTrailerBytes];
            put_le(tail, crc, 4);
            ssize_t w;
            do
                w = ::write(t, tail, kTrailerBytes);
            while (w < 0 && errno == EINTR);
            if (w != (ssize_t) kTrailerBytes) {
                err = w < 0 ? errno : EIO;
                ok = false;
            }
        }
        if (ok && fsync(t) != 0) {
            err = errno;
            ok = false;
        }
        if (close(t) != 0 && ok) {
            err = errno;
            ok = false;
        }
        if (ok && rename(place.temp.c_str(), place.record.c_str()) != 0) {
            err = errno;
            ok = false;
        }
        if (!ok) {
            unlink(place.temp.c_str());
            fail(what + place.record, err);
            return false;
        }
        // From here the record is in place: should the folder not sync, the
        // operation is refused, and the record, of bytes not yet changed,
        // does no harm when applied.
        recorded = true;
        saved_from = from;
        if ((err = sync_dir(place.dir)) != 0) {
            fail("cannot sync the folder " + place.dir, err);
            return false;
        }
        return true;
    }

    // Puts the file back from the record and removes it.
    bool restore(std::string &reason)
    {
        pending.clear();
        if (!recorded)
            return true;
        RecordHeader h;
        int rfd;
        RecordState rs = read_record(place.record, fd, st, h, rfd, reason);
        if (rs != RecordState::Valid) {
            if (rs == RecordState::Invalid || rs == RecordState::Absent)
                reason = "its rollback record " + place.record + " is damaged or gone";
            return false;
        }
        bool ok = apply_record(fd, rfd, h, reason);
        close(rfd);
        if (!ok)
            return false;
        if (unlink(place.record.c_str()) != 0) {
            reason = "cannot remove " + place.record + ": " + why(errno);
            return false;
        }
        recorded = false;
        sync_dir(place.dir);
        return true;
    }
};

namespace {

const size_t kMaxPending = 1 << 20;

// The update's handle: every operation that would change what the file
// holds is first saved in the record.
class JournalBackend : public FileBackend {
public:
    explicit JournalBackend(FileUpdate::State &s) : s_(s) {}

    size_t read(void *buf, size_t n) override
    {
        s_.flush();
        size_t got = pread_full(s_.fd, buf, n, pos_);
        pos_ += (off_t) got;
        eof_ = got < n;
        return got;
    }

    size_t write(const void *buf, size_t n) override
    {
        if (n == 0)
            return 0;
        off_t end;
        if (s_.finished || __builtin_add_overflow(pos_, (off_t) n, &end) || !s_.save_from(pos_))
            return 0;
        if (!s_.pending.empty() &&
            (s_.pending_at + (off_t) s_.pending.size() != pos_ || s_.pending.size() + n > kMaxPending))
            if (!s_.flush())
                return 0;
        if (n >= kMaxPending) {
            if (!pwrite_full(s_.fd, buf, n, pos_)) {
                s_.fail("cannot write", errno);
                return 0;
            }
        } else {
            if (s_.pending.empty())
                s_.pending_at = pos_;
            s_.pending.insert(s_.pending.end(), (const uint8_t *) buf, (const uint8_t *) buf + n);
        }
        pos_ = end;
        s_.size = std::max(s_.size, pos_);
        return n;
    }

    int seek(long offset, int whence) override
    {
        if (!seek_position(pos_, s_.size, offset, whence))
            return -1;
        eof_ = false;
        return 0;
    }

    long tell() override { return (long) pos_; }
    bool eof() override { return eof_; }

    int truncate(long length) override
    {
        if (length < 0 || s_.finished || !s_.save_from((off_t) length) || !s_.flush())
            return -1;
        if (ftruncate(s_.fd, (off_t) length) != 0) {
            s_.fail("cannot truncate", errno);
            return -1;
        }
        s_.size = (off_t) length;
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
    s->fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
    if (s->fd < 0) {
        error = path + ": cannot open for writing: " + why(errno);
        return nullptr;
    }
    std::unique_ptr<FileUpdate> u(new FileUpdate);
    u->s_ = std::move(s);
    State &st = *u->s_;
    if (fstat(st.fd, &st.st) != 0 || !S_ISREG(st.st.st_mode)) {
        error = path + ": not a regular file";
        return nullptr;
    }
    if (!place_of(path, st.st.st_ino, st.place)) {
        error = path + ": cannot find its folder: " + why(errno);
        return nullptr;
    }
    if (!lock_exclusive(st.fd, wait_ms)) {
        char waited[32];
        snprintf(waited, sizeof waited, "%.1f", wait_ms / 1000.0);
        error = errno == EWOULDBLOCK ? path + ": another program is updating it (waited " + waited + " s)"
                                     : path + ": cannot lock it: " + why(errno);
        return nullptr;
    }
    std::string reason;
    if (!recover(st.fd, st.st, st.place, reason)) {
        error = path + ": an interrupted update of it could not be undone: " + reason;
        return nullptr;
    }
    if (fstat(st.fd, &st.st) != 0) {
        error = path + ": " + why(errno);
        return nullptr;
    }
    st.original_length = st.size = st.st.st_size;
    {
        std::lock_guard<std::mutex> g(held_lock);
        held().insert({st.st.st_dev, st.st.st_ino});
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
        auto it = held().find({s_->st.st_dev, s_->st.st_ino});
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
    s.flush();
    int err = 0;
    if (!s.failed && s.recorded) {
        // The changes reach the disk before the record goes; once it is gone
        // the file is the new one.
        if (fsync(s.fd) != 0)
            s.fail("cannot sync it", errno);
        else if (unlink(s.place.record.c_str()) != 0)
            s.fail("cannot remove the rollback record " + s.place.record, errno);
        else {
            s.recorded = false;
            if ((err = sync_dir(s.place.dir)) != 0)
                s.warning = s.path + ": the folder " + s.place.dir + " could not be synced (" + why(err) +
                            "): after a power loss the file may come back as it was";
        }
    }
    if (s.failed) {
        error = s.error;
        std::string reason;
        if (!s.restore(reason))
            error += "; it could not be put back yet (" + reason + "), which happens when it is next opened";
        s.finished = true;
        return false;
    }
    s.finished = s.committed = true;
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
        error = s.path + ": could not be put back yet (" + reason + "); that happens when it is next opened";
        return false;
    }
    return true;
}

const std::string &FileUpdate::warning() const { return s_->warning; }
bool FileUpdate::changed() const { return s_->recorded || s_->committed; }
const std::string &FileUpdate::path() const { return s_->path; }

// ---- opening ----

namespace {
std::atomic<int> open_wait_ms{10000};
}

void set_open_wait(int ms) { open_wait_ms = ms; }

std::unique_ptr<FileBackend> open_local_file(const std::string &path, bool writable)
{
    const char *mode = writable ? "r+b" : "rb";
    struct stat st;
    Place p;
    struct stat ls;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || is_held(st) || !place_of(path, st.st_ino, p) ||
        (lstat(p.record.c_str(), &ls) != 0 && lstat(p.temp.c_str(), &ls) != 0))
        return stdio_backend(path, mode);

    // An update of this file was interrupted, or another program is
    // updating it now.
    int fd = open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
    bool can_write = fd >= 0;
    if (!can_write)
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return stdio_backend(path, mode);
    struct stat now;
    bool locked = lock_exclusive(fd, open_wait_ms);
    if (fstat(fd, &now) != 0 || now.st_ino != st.st_ino || now.st_dev != st.st_dev) {
        close(fd);
        return stdio_backend(path, mode);
    }
    std::string reason;
    if (locked && can_write && recover(fd, now, p, reason)) {
        close(fd);
        return stdio_backend(path, mode);
    }
    // It cannot be finished here: the file as it was before that update.
    RecordHeader h;
    int rfd;
    if (read_record(p.record, fd, now, h, rfd, reason) != RecordState::Valid) {
        close(fd);
        return stdio_backend(path, mode);
    }
    if (writable) {
        close(rfd);
        close(fd);
        errno = EBUSY;
        return nullptr;
    }
    if (locked)
        flock(fd, LOCK_UN);
    return std::make_unique<RecordView>(fd, rfd, h);
}

} // namespace orvane
