/* SPDX-License-Identifier: BSD-2-Clause */
// Host virtual files: plain paths and file:// URIs over stdio, in-memory
// files for tests and fuzzing, and a hook for wrapping a file's operations.
#pragma once

#include <orvane/plugin.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orvane {

// What a VFSFile does; each kind of file implements it.
class FileBackend {
public:
    virtual ~FileBackend() = default;
    virtual size_t read(void *buf, size_t n) = 0;
    virtual size_t write(const void *buf, size_t n) = 0;
    virtual int seek(long offset, int whence) = 0;
    virtual long tell() = 0;
    virtual bool eof() = 0;
    virtual int truncate(long length) = 0;
    virtual bool streaming() { return false; }
};

// A file whose bytes live in memory; several handles may share them.
std::unique_ptr<FileBackend> memory_backend(std::shared_ptr<std::vector<uint8_t>> bytes,
                                            bool writable, bool streaming = false);
// A regular file on disk; null, with errno, when it cannot be opened in that
// mode or is not a regular file (ENXIO for a FIFO, device or socket, EISDIR
// for a folder).
std::unique_ptr<FileBackend> stdio_backend(const std::string &path, const char *mode);
// A file already open as a stream, which the backend then owns.
std::unique_ptr<FileBackend> stdio_backend(FILE *f);

// Wraps a backend in a host handle, closed with the table's vfs_fclose.
VFSFile *vfs_from_backend(std::unique_ptr<FileBackend> backend);
// The handle's backend, for wrappers that observe or fail operations.
FileBackend *vfs_backend(VFSFile *file);
std::unique_ptr<FileBackend> vfs_take_backend(VFSFile *file);
void vfs_set_backend(VFSFile *file, std::unique_ptr<FileBackend> backend);

// Local path of a plain path or file:// URI (percent-escapes decoded), or
// empty when the URI names another scheme.
std::string uri_to_path(const std::string &uri);

// Consulted by vfs_fopen before the local file system: a handle for the URI,
// or null to go on as usual. Tests hand out in-memory files and streams
// under names of their choosing with it; an empty hook removes it.
using OpenHook = std::function<VFSFile *(const std::string &uri, const std::string &mode)>;
void vfs_set_open_hook(OpenHook hook);

VFSFile *vfs_fopen(const gchar *uri, const gchar *mode);
gint vfs_fclose(VFSFile *file);
gsize vfs_fread(gpointer ptr, gsize size, gsize nmemb, VFSFile *file);
gsize vfs_fwrite(gconstpointer ptr, gsize size, gsize nmemb, VFSFile *file);
gint vfs_fseek(VFSFile *file, glong offset, gint whence);
void vfs_rewind(VFSFile *file);
glong vfs_ftell(VFSFile *file);
gboolean vfs_feof(VFSFile *file);
gint vfs_truncate(VFSFile *file, glong length);
gboolean vfs_is_streaming(VFSFile *file);

} // namespace orvane
