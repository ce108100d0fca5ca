/* SPDX-License-Identifier: BSD-2-Clause */
// The output the plug-in reaches in the play verb: hands every call on to
// the real output, tells the script about every chunk, and with --trace says
// on standard error what the output was told.
#pragma once

#include "play_script.h"

#include "../host/output.h"

namespace cli {

class HostOutput : public orvane::Output {
public:
    HostOutput(orvane::Output &inner, bool trace) : inner_(inner), trace_(trace) {}
    void attach(Script *s, orvane::Playback *pb)
    {
        script_ = s;
        pb_ = pb;
    }
    bool open(AFormat fmt, int rate, int nch) override;
    bool write(const void *data, int length) override;
    void flush(int time_ms) override;
    void pause(bool paused) override;
    void close() override;
    std::string error() const override { return inner_.error(); }

private:
    orvane::Output &inner_;
    bool trace_;
    Script *script_ = nullptr;
    orvane::Playback *pb_ = nullptr;
    uint64_t bytes_ = 0;
};

} // namespace cli
