/* SPDX-License-Identifier: BSD-2-Clause */
// Updates of local files that an interruption cannot leave half done.
//
// An update locks the file (flock, exclusive) for its whole read-modify-write
// and holds every change back: the file is not touched while the writer
// works. Commit writes one rollback record holding the bytes from the lowest
// change to the end as they were and as they are to be, with the file's
// identity and the edit's; syncs it into the user's own rollback folder
// ($XDG_STATE_HOME/orvane/rollback, 0700; never beside the file), and only
// then writes the new bytes into the file, syncs it and removes the record.
//
// A record is trusted only when it is a regular file of this user's, with one
// link, not writable by others, of bounded size, whole, naming this file (file
// system id, inode, generation and birth time where the file system has
// them), and when the file's bytes are exactly a state the interrupted edit
// could have left (each 512-byte sector the old bytes, the new or zeros; a
// length between). Readers never write: a file with a pending record is read
// as putting it back would leave it, and said so. A later update, or
// recover_file (`tag --recover`), puts the old bytes back; a file that is
// already wholly the old or the new one gets no write.
#pragma once

#include "vfs.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orvane {

class FileUpdate {
public:
    // Opens a plain path or file:// URI for an update: waits up to wait_ms
    // for another program's update of the file to end, takes the lock, and
    // puts back an update of it that was interrupted (saying so through the
    // notice handler). Null, with a one-line reason naming the file, when any
    // of it fails, or when the rollback folder cannot be had; nothing has
    // been changed then.
    static std::unique_ptr<FileUpdate> begin(const std::string &uri, std::string &error,
                                             int wait_ms = 60000);
    // Leaves the file as it was unless commit() succeeded, then lets the lock go.
    ~FileUpdate();
    FileUpdate(const FileUpdate &) = delete;
    FileUpdate &operator=(const FileUpdate &) = delete;

    // The handle through which the update reads and changes the file: it
    // reads the changes made so far, which reach the file only at commit().
    // It stays valid until the update is destroyed; it is not to be closed.
    VFSFile *file() const { return file_; }

    // Writes the record, then the changes, durably, and removes the record.
    // False, with the reason (the system's), when a change or the commit
    // failed; the file is then as it was (or, should putting it back fail
    // too, put back by `tag --recover` or the next update).
    bool commit(std::string &error);
    // Drops the changes held back; the file was never touched.
    bool rollback(std::string &error);
    // Set after a commit whose changes are in place but whose removal of the
    // record may not survive a power loss (the folder could not be synced).
    const std::string &warning() const;
    // The first failure of a change held back (the system's reason, naming
    // the file), or empty.
    const std::string &failure() const;

    // Whether the update has changed anything so far.
    bool changed() const;
    const std::string &path() const;

    struct State;

private:
    FileUpdate() = default;
    std::unique_ptr<State> s_;
    VFSFile *file_ = nullptr;
};

// The backend vfs_fopen gives a local file. Opened for reading, nothing is
// ever written: a pending record of an interrupted update is judged under
// the file's shared lock (with a bounded wait) and, when trusted, the file is
// read as putting it back would leave it. Opened for writing, an interrupted
// update is put back first; where that cannot be done, it is not opened
// (null, errno EBUSY).
std::unique_ptr<FileBackend> open_local_file(const std::string &path, bool writable);
// How long open_local_file waits for another program's update to end
// (10 s unless set).
void set_open_wait(int ms);
// Why the last open_local_file of this thread failed, when it was for a
// reason of its own (a record that cannot be read); empty otherwise. Taking
// it clears it.
std::string take_open_problem();

// One line naming a file, about a record found for it and what was done.
// Each distinct line reaches the handler once per process. Unset: standard
// error.
using NoticeHandler = std::function<void(const std::string &)>;
void set_notice_handler(NoticeHandler handler);

// The user's rollback folder: $XDG_STATE_HOME/orvane/rollback, else
// ~/.local/state/orvane/rollback with ~ from the effective user's passwd
// entry (never a HOME kept by sudo). Every component is opened without
// following links and must be owned by that user or root and not writable by
// group or others (a root-owned sticky folder such as /tmp excepted); the
// last two are made 0700 where missing. Empty, with the reason, when no such
// folder can be had.
std::string rollback_folder(bool create, std::string &reason);

// What recover_file did.
enum class Recovery {
    Nothing,  // no record for the file
    PutBack,  // the old bytes are back
    Finished, // the new bytes are in (forward)
    Dropped,  // a stale record removed, the file left as it is
    Refused,  // a record that is not to be applied here (said why)
    Failed,   // the file could not be put back (said why)
};
// Under the file's exclusive lock (waiting up to wait_ms): a pending record
// of the file is applied, back to the old bytes or, with forward, on to the
// new, which the record holds as well. Records of another machine or of a
// process still running are applied here, since it was asked. `said` is one
// line naming the file.
Recovery recover_file(const std::string &path, bool forward, std::string &said, int wait_ms = 60000);

// Every record in the rollback folder: the file it was made for, and what
// state it is in ("pending", "the file is gone", ...).
struct RecordSummary {
    std::string record, file, state;
    bool orphan = false; // its file is gone, or is another one now
};
std::vector<RecordSummary> list_records(std::string &error);
// Removes the records list_records calls orphans; one line each in `said`.
bool prune_records(std::vector<std::string> &said, std::string &error);

// Takes the file's advisory lock (flock; exclusive, or shared), polling
// until wait_ms have passed; false with errno EWOULDBLOCK when it stayed
// taken.
bool lock_file(int fd, bool exclusive, int wait_ms);

// Where the record of the local file at path would be (for the tests and
// the listing); empty when it cannot be told.
std::string record_path_of(const std::string &path);

} // namespace orvane
