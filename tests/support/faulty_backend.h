/* SPDX-License-Identifier: BSD-2-Clause */
// A host file whose nth operation of one kind fails, for the tests of what
// a failed write, truncation or seek leaves behind.
#pragma once

#include "support.h"

namespace testing_support {

enum FaultKind { FaultWrite, FaultTruncate, FaultSeek, FaultKinds };
extern const char *const fault_kind_names[FaultKinds]; // "write", "truncation", "seek"

// Counts the operations of each kind and fails the nth of one kind: a write
// then puts down half its bytes (or none) and says so, a truncation or a
// seek does nothing and reports failure. Everything else goes to the file
// beneath.
class FaultyBackend : public orvane::FileBackend {
public:
    FaultyBackend(std::unique_ptr<orvane::FileBackend> inner, FaultKind kind, int nth, bool nothing_written = false);
    size_t read(void *buf, size_t n) override;
    size_t write(const void *buf, size_t n) override;
    int seek(long offset, int whence) override;
    long tell() override;
    bool eof() override;
    int truncate(long length) override;

    int count[FaultKinds] = {0, 0, 0};

private:
    bool hit(FaultKind k);
    std::unique_ptr<orvane::FileBackend> inner_;
    FaultKind kind_;
    int nth_;
    bool nothing_written_;
};

// Puts a FaultyBackend between the handle and its file; the counts stay
// readable through the pointer returned while the handle is open.
FaultyBackend *fail_nth(VFSFile *f, FaultKind kind, int nth, bool nothing_written = false);

} // namespace testing_support
