// SPDX-License-Identifier: BSD-2-Clause
#include "faulty_backend.h"

namespace testing_support {

const char *const fault_kind_names[FaultKinds] = {"write", "truncation", "seek"};

FaultyBackend::FaultyBackend(std::unique_ptr<orvane::FileBackend> inner, FaultKind kind, int nth,
                             bool nothing_written)
    : inner_(std::move(inner)), kind_(kind), nth_(nth), nothing_written_(nothing_written)
{
}

// Counting comes before the comparison, so nth is 1-based: with nth 2 the first call passes, the
// second fails and later ones pass again.
bool FaultyBackend::hit(FaultKind k) { return ++count[k] == nth_ && k == kind_; }

size_t FaultyBackend::read(void *buf, size_t n) { return inner_->read(buf, n); }

size_t FaultyBackend::write(const void *buf, size_t n)
{
    if (hit(FaultWrite))
        return inner_->write(buf, nothing_written_ ? 0 : n / 2);
    return inner_->write(buf, n);
}

int FaultyBackend::seek(long offset, int whence) { return hit(FaultSeek) ? -1 : inner_->seek(offset, whence); }
long FaultyBackend::tell() { return inner_->tell(); }
bool FaultyBackend::eof() { return inner_->eof(); }
int FaultyBackend::truncate(long length) { return hit(FaultTruncate) ? -1 : inner_->truncate(length); }

FaultyBackend *fail_nth(VFSFile *f, FaultKind kind, int nth, bool nothing_written)
{
    auto faulty = std::make_unique<FaultyBackend>(orvane::vfs_take_backend(f), kind, nth, nothing_written);
    // Taken before the move below, which leaves faulty null.
    FaultyBackend *counts = faulty.get();
    orvane::vfs_set_backend(f, std::move(faulty));
    return counts;
}

} // namespace testing_support
