// SPDX-License-Identifier: BSD-2-Clause
#include "output.h"

#include <cerrno>
#include <cstring>
#include <thread>

namespace orvane {

namespace {

void put16(std::vector<uint8_t> &b, uint32_t v)
{
    b.push_back((uint8_t) v);
    b.push_back((uint8_t) (v >> 8));
}

void put32(std::vector<uint8_t> &b, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        b.push_back((uint8_t) (v >> (8 * i)));
}

void le32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = (uint8_t) (v >> (8 * i));
}

// Longer data gets the largest value that still fits (a stream's header
// cannot be corrected, and says as much as it can).
uint32_t data_size_field(uint64_t bytes) { return bytes > WAV_MAX_DATA ? (uint32_t) WAV_MAX_DATA : (uint32_t) bytes; }

class WavOutput : public Output {
public:
    WavOutput(FILE *f, bool owned, std::string name, std::string path, bool header, uint64_t announced)
        : f_(f), owned_(owned), header_(header), announced_(announced), name_(std::move(name)),
          path_(std::move(path)) {}
    ~WavOutput() override
    {
        if (f_ && owned_)
            std::fclose(f_);
    }

    bool open(AFormat fmt, int rate, int nch) override
    {
        // The rate goes into the header's 32 bits as it is: one past what an
        // int holds comes as a negative number, and is written all the same.
        if (fmt != FMT_S16_LE || rate == 0 || nch < 1 || nch > 8) {
            error_ = name_ + ": only 16-bit little-endian PCM is written";
            return false;
        }
        if (!path_.empty()) {
            if (f_)
                std::fclose(f_);
            f_ = std::fopen(path_.c_str(), "wb");
            owned_ = true;
            if (!f_) {
                error_ = name_ + ": " + std::strerror(errno);
                return false;
            }
        }
        if (!f_)
            return false;
        start_ = ftello(f_);
        seekable_ = start_ >= 0 && fseeko(f_, start_, SEEK_SET) == 0;
        data_bytes_ = 0;
        too_long_ = false;
        rate_ = rate;
        nch_ = nch;
        if (!header_)
            return true;
        auto h = wav_header(rate, nch, announced_);
        return put(h.data(), h.size());
    }

    bool write(const void *data, int length) override
    {
        if (length <= 0)
            return true;
        // A file's header is made right at the end, and cannot describe
        // more than this: rather than a wrong header, a clear failure. (A
        // stream, whose header went out announcing no length, goes on.)
        // The file then holds what it can describe, with a header that does.
        if (header_ && seekable_ && (too_long_ || data_bytes_ + (uint64_t) length > WAV_MAX_DATA)) {
            if (!too_long_ && !failed_)
                error_ = name_ + ": more than 4 GiB of PCM, which a WAV file cannot describe";
            too_long_ = true;
            return false;
        }
        data_bytes_ += (uint64_t) length;
        return put(data, (size_t) length);
    }

    void flush(int) override {}
    void pause(bool) override {}

    void close() override
    {
        if (!f_)
            return;
        if (header_ && seekable_ && !failed_) {
            // Only the two size fields change; everything else was right.
            off_t end = ftello(f_);
            uint8_t b[4];
            le32(b, data_size_field(data_bytes_) + 36);
            bool ok = fseeko(f_, start_ + 4, SEEK_SET) == 0 && std::fwrite(b, 1, 4, f_) == 4;
            le32(b, data_size_field(data_bytes_));
            ok = ok && fseeko(f_, start_ + 40, SEEK_SET) == 0 && std::fwrite(b, 1, 4, f_) == 4;
            ok = ok && fseeko(f_, end, SEEK_SET) == 0;
            if (!ok)
                fail();
        }
        if (std::fflush(f_) != 0)
            fail();
        if (owned_) {
            if (std::fclose(f_) != 0)
                fail();
            f_ = nullptr;
        }
    }

    std::string error() const override { return error_; }

private:
    bool put(const void *p, size_t n)
    {
        if (failed_)
            return false;
        if (std::fwrite(p, 1, n, f_) != n) {
            fail();
            return false;
        }
        return true;
    }
    void fail()
    {
        // Only the first failure sets the message, and an errno of 0 is reported as EIO.
        if (!failed_)
            error_ = name_ + ": " + std::strerror(errno ? errno : EIO);
        failed_ = true;
    }

    FILE *f_;
    bool owned_;
    const bool header_;
    const uint64_t announced_;
    std::string name_, path_, error_;
    off_t start_ = 0;
    bool seekable_ = false, failed_ = false, too_long_ = false;
    uint64_t data_bytes_ = 0;
    int rate_ = 0, nch_ = 0;
};

class NullOutput : public Output {
public:
    bool open(AFormat, int, int) override { return true; }
    bool write(const void *, int) override { return true; }
    void flush(int) override {}
    void pause(bool) override {}
    void close() override {}
};

class PacedOutput : public Output {
public:
    PacedOutput(std::unique_ptr<Output> inner, std::chrono::milliseconds lead)
        : inner_(std::move(inner)), lead_(lead) {}

    bool open(AFormat fmt, int rate, int nch) override
    {
        bytes_per_second_ = (int64_t) rate * nch * 2;
        restart();
        return inner_->open(fmt, rate, nch);
    }

    bool write(const void *data, int length) override
    {
        if (!inner_->write(data, length))
            return false;
        written_ += length > 0 ? length : 0;
        if (bytes_per_second_ > 0) {
            // 44100 Hz stereo runs at 176400 bytes a second, so 352800 bytes are 2 s of audio, and
            // with a lead of 250 ms the write returns no sooner than 1.75 s after start_. When
            // that time has already passed, there is no sleep.
            auto audio = std::chrono::microseconds(written_ * 1000000 / bytes_per_second_);
            std::this_thread::sleep_until(start_ + audio - lead_);
        }
        return true;
    }

    void flush(int time_ms) override
    {
        restart();
        inner_->flush(time_ms);
    }

    void pause(bool paused) override
    {
        auto now = Clock::now();
        if (paused && !paused_) {
            paused_at_ = now;
        } else if (!paused && paused_) {
            // Moving the start later by the length of the pause keeps the paused time from
            // counting. Only a change of state gets here, so pausing twice keeps the first
            // paused_at_.
            start_ += now - paused_at_;
        }
        paused_ = paused;
        inner_->pause(paused);
    }

    void close() override { inner_->close(); }
    std::string error() const override { return inner_->error(); }

private:
    using Clock = std::chrono::steady_clock;
    void restart()
    {
        start_ = Clock::now();
        written_ = 0;
    }
    std::unique_ptr<Output> inner_;
    std::chrono::milliseconds lead_;
    int64_t bytes_per_second_ = 0;
    int64_t written_ = 0;
    Clock::time_point start_, paused_at_;
    bool paused_ = false;
};

} // namespace

std::vector<uint8_t> wav_header(int rate, int nch, uint64_t data_bytes)
{
    std::vector<uint8_t> h;
    // Data of unknown length is marked with all bits set in both sizes.
    bool unknown = data_bytes == UINT64_MAX;
    uint32_t data = unknown ? 0xFFFFFFFFu : data_size_field(data_bytes);
    h.insert(h.end(), {'R', 'I', 'F', 'F'});
    // data_size_field caps data at 0xFFFFFFFF - 36, so adding the 36 header bytes that follow this
    // field cannot wrap.
    put32(h, unknown ? 0xFFFFFFFFu : data + 36);
    h.insert(h.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    put32(h, 16);
    put16(h, 1); // PCM
    put16(h, (uint32_t) nch);
    put32(h, (uint32_t) rate);
    put32(h, (uint32_t) rate * (uint32_t) nch * 2);
    put16(h, (uint32_t) nch * 2);
    put16(h, 16);
    h.insert(h.end(), {'d', 'a', 't', 'a'});
    // This field lands at offset 40, where close() patches it; a change to the fields above would
    // move it.
    put32(h, data);
    return h;
}

std::unique_ptr<Output> wav_output(FILE *stream, bool owned, std::string name, uint64_t announced)
{
    return std::make_unique<WavOutput>(stream, owned, std::move(name), std::string(), true, announced);
}

std::unique_ptr<Output> raw_output(FILE *stream, std::string name)
{
    return std::make_unique<WavOutput>(stream, false, std::move(name), std::string(), false, UINT64_MAX);
}

std::unique_ptr<Output> wav_file_output(const std::string &path)
{
    return std::make_unique<WavOutput>(nullptr, true, path, path, true, UINT64_MAX);
}

std::unique_ptr<Output> null_output() { return std::make_unique<NullOutput>(); }

std::unique_ptr<Output> paced_output(std::unique_ptr<Output> inner, std::chrono::milliseconds lead)
{
    return std::make_unique<PacedOutput>(std::move(inner), lead);
}

} // namespace orvane
