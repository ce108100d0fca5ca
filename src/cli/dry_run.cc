// SPDX-License-Identifier: BSD-2-Clause
#include "dry_run.h"

#include "../host/vfs.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace cli {

namespace {

// Below `cut_` the file's own bytes; from it on, `tail_` in memory. A tag
// edit writes near the end of the file, so the tail is about the tag's size.
class Overlay : public orvane::FileBackend {
public:
    Overlay(std::unique_ptr<orvane::FileBackend> base, size_t limit) : base_(std::move(base)), limit_(limit)
    {
        base_->seek(0, SEEK_END);
        size_ = cut_ = base_->tell();
        base_->seek(0, SEEK_SET);
    }

    size_t read(void *buf, size_t n) override
    {
        size_t done = 0;
        uint8_t *out = (uint8_t *) buf;
        while (done < n && pos_ < size_) {
            if (pos_ < cut_) {
                const size_t want = (size_t) std::min<long>(cut_ - pos_, (long) (n - done));
                if (base_->seek(pos_, SEEK_SET) != 0)
                    break;
                const size_t got = base_->read(out + done, want);
                done += got;
                pos_ += (long) got;
                if (got < want)
                    break;
            } else {
                const size_t want = (size_t) std::min<long>(size_ - pos_, (long) (n - done));
                memcpy(out + done, tail_.data() + (pos_ - cut_), want);
                done += want;
                pos_ += (long) want;
            }
        }
        eof_ = done < n;
        return done;
    }

    size_t write(const void *buf, size_t n) override
    {
        if (!reach(pos_) || !grow(pos_ + (long) n))
            return 0;
        memcpy(tail_.data() + (pos_ - cut_), buf, n);
        pos_ += (long) n;
        return n;
    }

    int seek(long offset, int whence) override
    {
        const long to = whence == SEEK_SET ? offset : whence == SEEK_CUR ? pos_ + offset : size_ + offset;
        if (to < 0)
            return -1;
        pos_ = to;
        eof_ = false;
        return 0;
    }
    long tell() override { return pos_; }
    bool eof() override { return eof_; }

    int truncate(long length) override
    {
        if (length < 0 || !reach(std::min(length, size_)))
            return -1;
        if (length > size_ && !grow(length))
            return -1;
        size_ = length;
        tail_.resize((size_t) (size_ - cut_));
        return 0;
    }

private:
    // Moves the cut down to `at`, reading the file's bytes between into the
    // tail.
    bool reach(long at)
    {
        if (at >= cut_)
            return true;
        const long from = std::max(at, 0L);
        if ((size_t) (size_ - from) > limit_)
            return false;
        std::vector<uint8_t> front((size_t) (std::min(cut_, size_) - from));
        if (base_->seek(from, SEEK_SET) != 0 || base_->read(front.data(), front.size()) != front.size())
            return false;
        tail_.insert(tail_.begin(), front.begin(), front.end());
        cut_ = from;
        return true;
    }

    bool grow(long end)
    {
        if (end <= size_)
            return true;
        if ((size_t) (end - cut_) > limit_)
            return false;
        tail_.resize((size_t) (end - cut_), 0);
        size_ = end;
        return true;
    }

    std::unique_ptr<orvane::FileBackend> base_;
    size_t limit_;
    long size_ = 0, cut_ = 0, pos_ = 0;
    bool eof_ = false;
    std::vector<uint8_t> tail_;
};

} // namespace

void hold_writes_in_memory(VFSFile *f, size_t limit)
{
    orvane::vfs_set_backend(f, std::make_unique<Overlay>(orvane::vfs_take_backend(f), limit));
}

} // namespace cli
