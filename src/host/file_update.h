/* SPDX-License-Identifier: BSD-2-Clause */
// Updates of local files that an interruption cannot leave half done.
//
// An update locks the file (flock, exclusive) for its whole read-modify-write.
// Before the first operation that would change a byte or the length, the
// bytes from that offset to the end and the original length are saved in a
// rollback record beside the file (".orvane-rollback-INODE" in the file's
// folder), with checksums; the record and its folder are synced before the
// operation goes through, and an operation further down first extends the
// record. Commit syncs the file and removes the record. A failed update is
// put back from the record at once; an interrupted one (killed, out of space,
// power lost) on the next open of the file, under the same lock. While a
// record exists the file counts as the old one; once it is gone, as the new.
//
// The cost is that of the bytes from the first change to the end (for a tag
// edit, the old tag), not of the file; the inode, hard links, owner and mode
// stay. A record is found through the folder of the file's real path, so an
// interrupted update is finished by an open through any symbolic link, but
// not by one through a hard link in another folder.
#pragma once

#include "vfs.h"

#include <memory>
#include <string>

namespace orvane {

class FileUpdate {
public:
    // Opens a plain path or file:// URI for an update: waits up to wait_ms
    // for another program's update of the file to end, takes the lock, and
    // finishes an update that was interrupted. Null, with a one-line reason
    // naming the file, when any of it fails; nothing has been changed then.
    static std::unique_ptr<FileUpdate> begin(const std::string &uri, std::string &error,
                                             int wait_ms = 60000);
    // Puts the file back unless commit() succeeded, then lets the lock go.
    ~FileUpdate();
    FileUpdate(const FileUpdate &) = delete;
    FileUpdate &operator=(const FileUpdate &) = delete;

    // The handle through which the update reads and changes the file. It
    // stays valid until the update is destroyed; it is not to be closed.
    VFSFile *file() const { return file_; }

    // Makes the changes durable and removes the record. False, with the
    // reason, when a change or the commit failed; the file is then put back
    // as it was (or, should that fail too, on its next open).
    bool commit(std::string &error);
    // Puts the file back as it was when the update began.
    bool rollback(std::string &error);
    // Set after a commit whose changes are in place but whose removal of the
    // record may not survive a power loss (the folder could not be synced).
    const std::string &warning() const;

    // Whether the update has changed anything so far.
    bool changed() const;
    const std::string &path() const;

    struct State;

private:
    FileUpdate() = default;
    std::unique_ptr<State> s_;
    VFSFile *file_ = nullptr;
};

// The backend vfs_fopen gives a local file: an update of it that was
// interrupted is finished first (under the file's lock). When that cannot be
// done here (no write access, or the lock stays taken), a file opened for
// reading is seen as it was before that update, and one opened for writing
// is not opened (null, errno EBUSY).
std::unique_ptr<FileBackend> open_local_file(const std::string &path, bool writable);
// How long open_local_file waits for another program's update to end
// (10 s unless set).
void set_open_wait(int ms);

} // namespace orvane
