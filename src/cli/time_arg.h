// SPDX-License-Identifier: BSD-2-Clause
// A place in a file's audio as the command line names it, with flac's time
// syntax: a count of blocks (samples of every channel), bare or with an `s`
// after it ("88200", "88200s"), or minutes and seconds, "mm:ss" with a
// fraction of a second if wanted ("1:02.5"), minutes of any number of digits.
// --until may also count from the end of the file ("-0:10") or from where
// --skip began ("+0:10"). The block a time falls on depends on the file's
// rate, so a place is kept as given and turned into blocks per file.
#pragma once

#include <cstdint>
#include <string>

namespace cli {

struct TimeArg {
    enum Anchor { FromStart, FromEnd, FromSkip } anchor = FromStart;
    bool is_blocks = false;
    uint64_t blocks = 0;       // with is_blocks
    uint64_t seconds = 0;      // otherwise: whole seconds,
    uint64_t fraction = 0;     // and fraction / 10^fraction_digits of one
    unsigned fraction_digits = 0;

    // The block this place falls on at `rate` blocks a second, rounded down
    // (a time between two blocks names the one it falls within), measured
    // from its anchor.
    uint64_t to_blocks(uint32_t rate) const;
    // The same place in milliseconds, rounded down.
    uint64_t to_ms(uint32_t rate) const;
};

// Parses TEXT as `option` takes it; signs (+, -) only where allowed. Throws
// UsageError naming the option and the syntax.
TimeArg parse_time_arg(const std::string &option, const std::string &text, bool allow_sign);

} // namespace cli
