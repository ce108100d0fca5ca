// SPDX-License-Identifier: BSD-2-Clause
#include "vfs.h"

#include "file_update.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

struct VFSFile {
    std::unique_ptr<orvane::FileBackend> backend;
};

namespace orvane {
namespace {

// Position and end flag belong to each backend while the bytes are shared: a write or truncate
// through one handle shows in the others, whose positions stay where they were. The vector has no
// lock.
class MemoryBackend : public FileBackend {
public:
    MemoryBackend(std::shared_ptr<std::vector<uint8_t>> bytes, bool writable, bool streaming)
        : bytes_(std::move(bytes)), writable_(writable), streaming_(streaming) {}

    size_t read(void *buf, size_t n) override
    {
        size_t size = bytes_->size();
        // A seek or a truncate may have left the position past the end; catching that here keeps
        // size - pos_ below from wrapping.
        if (pos_ >= size) {
            eof_ = n > 0;
            return 0;
        }
        size_t take = std::min(n, size - pos_);
        std::memcpy(buf, bytes_->data() + pos_, take);
        pos_ += take;
        // As in stdio, the flag needs a read that asks for more than is left. At position 8 of 10
        // bytes, a read of 2 leaves it clear, a read of 4 returns 2 and sets it.
        if (take < n)
            eof_ = true;
        return take;
    }

    size_t write(const void *buf, size_t n) override
    {
        if (!writable_)
            return 0;
        // Writing past the end fills the gap with zeros: 2 bytes written at position 10 of a
        // 4-byte file make it 12 long, with bytes 4 to 9 zero.
        if (pos_ + n > bytes_->size())
            bytes_->resize(pos_ + n);
        std::memcpy(bytes_->data() + pos_, buf, n);
        pos_ += n;
        return n;
    }

    int seek(long offset, int whence) override
    {
        long base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? (long) pos_ : (long) bytes_->size();
        long target = base + offset;
        // A target before the start fails and changes nothing; one past the end is accepted.
        if (target < 0)
            return -1;
        pos_ = (size_t) target;
        eof_ = false;
        return 0;
    }

    long tell() override { return (long) pos_; }
    bool eof() override { return eof_; }

    // The position is left alone, even when it now lies past the end. Growing the file pads it
    // with zeros.
    int truncate(long length) override
    {
        if (!writable_ || length < 0)
            return -1;
        bytes_->resize((size_t) length);
        return 0;
    }

    bool streaming() override { return streaming_; }

private:
    std::shared_ptr<std::vector<uint8_t>> bytes_;
    size_t pos_ = 0;
    bool eof_ = false;
    bool writable_;
    bool streaming_;
};

class StdioBackend : public FileBackend {
public:
    // Takes over the stream, which must not be null since the destructor closes it.
    explicit StdioBackend(FILE *f) : f_(f) {}
    ~StdioBackend() override { std::fclose(f_); }

    // stdio needs a positioning call between a read and a write on one stream.
    size_t read(void *buf, size_t n) override
    {
        switch_to(Op::Read);
        return std::fread(buf, 1, n, f_);
    }
    size_t write(const void *buf, size_t n) override
    {
        switch_to(Op::Write);
        return std::fwrite(buf, 1, n, f_);
    }
    int seek(long offset, int whence) override
    {
        // The fseek is itself the positioning call stdio asks for, so the next read or write needs
        // no extra one.
        last_ = Op::None;
        return std::fseek(f_, offset, whence);
    }
    long tell() override { return std::ftell(f_); }
    bool eof() override { return std::feof(f_) != 0; }

    int truncate(long length) override
    {
        // Buffered writes must reach the file before it is cut; flushed later, they could lengthen
        // it again.
        if (std::fflush(f_) != 0)
            return -1;
        last_ = Op::None;
        return ftruncate(fileno(f_), (off_t) length) == 0 ? 0 : -1;
    }

private:
    enum class Op { None, Read, Write };
    void switch_to(Op op)
    {
        if (last_ != Op::None && last_ != op)
            std::fseek(f_, 0, SEEK_CUR);
        last_ = op;
    }
    FILE *f_;
    Op last_ = Op::None;
};

int hexval(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

} // namespace

std::unique_ptr<FileBackend> memory_backend(std::shared_ptr<std::vector<uint8_t>> bytes,
                                            bool writable, bool streaming)
{
    return std::make_unique<MemoryBackend>(std::move(bytes), writable, streaming);
}

std::unique_ptr<FileBackend> stdio_backend(const std::string &path, const char *mode)
{
    // Opened without waiting, so that a FIFO (whose open waits for a writer)
    // or a device under the name is refused at once rather than read.
    const bool update = std::strchr(mode, '+') != nullptr;
    int fd = ::open(path.c_str(), (update ? O_RDWR : O_RDONLY) | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return nullptr;
    struct stat st;
    const int err = fstat(fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : S_ISDIR(st.st_mode) ? EISDIR : ENXIO;
    if (err) {
        close(fd);
        errno = err;
        return nullptr;
    }
    FILE *f = nullptr;
    if (fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0 || !(f = fdopen(fd, mode))) {
        const int failed = errno;
        close(fd);
        errno = failed;
        return nullptr;
    }
    return std::make_unique<StdioBackend>(f);
}

std::unique_ptr<FileBackend> stdio_backend(FILE *f) { return std::make_unique<StdioBackend>(f); }

std::string uri_to_path(const std::string &uri)
{
    const std::string scheme = "file://";
    if (uri.compare(0, scheme.size(), scheme) != 0)
        return uri.find("://") == std::string::npos ? uri : std::string();
    std::string out;
    for (size_t i = scheme.size(); i < uri.size(); i++) {
        int hi, lo;
        // Both digits must lie inside the string and be hexadecimal, otherwise the '%' is copied
        // as it stands. "%2F" gives 2 * 16 + 15 = 47, a slash.
        if (uri[i] == '%' && i + 2 < uri.size() && (hi = hexval(uri[i + 1])) >= 0 &&
            (lo = hexval(uri[i + 2])) >= 0) {
            out += (char) (hi * 16 + lo);
            i += 2;
        } else {
            out += uri[i];
        }
    }
    return out;
}

VFSFile *vfs_from_backend(std::unique_ptr<FileBackend> backend)
{
    auto *f = new VFSFile;
    f->backend = std::move(backend);
    return f;
}

FileBackend *vfs_backend(VFSFile *file) { return file->backend.get(); }
// Leaves the handle with a null backend, which the I/O calls do not check for; closing such a
// handle still works.
std::unique_ptr<FileBackend> vfs_take_backend(VFSFile *file) { return std::move(file->backend); }
void vfs_set_backend(VFSFile *file, std::unique_ptr<FileBackend> backend) { file->backend = std::move(backend); }

namespace {
std::mutex open_hook_lock;
// Built on first use, so that static initializers elsewhere can already set a hook. Callers hold
// open_hook_lock.
OpenHook &open_hook()
{
    static OpenHook hook;
    return hook;
}
} // namespace

void vfs_set_open_hook(OpenHook hook)
{
    std::lock_guard<std::mutex> l(open_hook_lock);
    open_hook() = std::move(hook);
}

VFSFile *vfs_fopen(const gchar *uri, const gchar *mode)
{
    if (!uri || !mode)
        return nullptr;
    {
        // The hook runs with this lock held, so it must not call vfs_fopen or vfs_set_open_hook
        // itself: the mutex is not recursive. It also sees modes that are refused below.
        std::lock_guard<std::mutex> l(open_hook_lock);
        if (open_hook())
            if (VFSFile *f = open_hook()(uri, mode))
                return f;
    }
    std::string m = mode;
    // Only modes that expect an existing file pass; "w" and "a" give null.
    if (m != "r" && m != "rb" && m != "r+" && m != "rb+" && m != "r+b")
        return nullptr;
    std::string path = uri_to_path(uri);
    if (path.empty())
        return nullptr;
    auto backend = open_local_file(path, m.find('+') != std::string::npos);
    return backend ? vfs_from_backend(std::move(backend)) : nullptr;
}

gint vfs_fclose(VFSFile *file)
{
    delete file;
    return 0;
}

// Counts whole items: with size 4, 10 bytes read give 2, though the position has moved by 10. A
// size of 0 returns early because of the division.
gsize vfs_fread(gpointer ptr, gsize size, gsize nmemb, VFSFile *file)
{
    if (!file || size == 0)
        return 0;
    return file->backend->read(ptr, size * nmemb) / size;
}

gsize vfs_fwrite(gconstpointer ptr, gsize size, gsize nmemb, VFSFile *file)
{
    if (!file || size == 0)
        return 0;
    return file->backend->write(ptr, size * nmemb) / size;
}

gint vfs_fseek(VFSFile *file, glong offset, gint whence)
{
    return file ? file->backend->seek(offset, whence) : -1;
}

void vfs_rewind(VFSFile *file)
{
    if (file)
        file->backend->seek(0, SEEK_SET);
}

glong vfs_ftell(VFSFile *file) { return file ? file->backend->tell() : -1; }
// A null handle reports the end, so that a loop reading until end of file stops.
gboolean vfs_feof(VFSFile *file) { return file ? file->backend->eof() : TRUE; }
gint vfs_truncate(VFSFile *file, glong length) { return file ? file->backend->truncate(length) : -1; }
gboolean vfs_is_streaming(VFSFile *file) { return file ? file->backend->streaming() : FALSE; }

} // namespace orvane
