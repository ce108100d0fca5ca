// SPDX-License-Identifier: BSD-2-Clause
#include "host_output.h"

#include <cstdio>

namespace cli {

bool HostOutput::open(AFormat fmt, int rate, int nch)
{
    bool ok = inner_.open(fmt, rate, nch);
    if (trace_)
        fprintf(stderr, "output: open %d Hz, %d channel%s%s\n", rate, nch, nch == 1 ? "" : "s",
                ok ? "" : " (refused)");
    if (ok && script_)
        script_->chunk_passed(0);
    return ok;
}

bool HostOutput::write(const void *data, int length)
{
    bool ok = inner_.write(data, length);
    // Counts what was offered, even if the inner output refused it; zero or negative lengths add
    // nothing.
    if (length > 0)
        bytes_ += (uint64_t) length;
    if (script_ && pb_)
        script_->chunk_passed(pb_->status().position_ms);
    return ok;
}

void HostOutput::flush(int time_ms)
{
    if (trace_)
        fprintf(stderr, "output: flush to %d ms\n", time_ms);
    inner_.flush(time_ms);
}

void HostOutput::pause(bool paused)
{
    if (trace_)
        fprintf(stderr, "output: %s\n", paused ? "pause" : "resume");
    inner_.pause(paused);
}

void HostOutput::close()
{
    if (trace_)
        fprintf(stderr, "output: close after %llu bytes\n", (unsigned long long) bytes_);
    inner_.close();
}

} // namespace cli
