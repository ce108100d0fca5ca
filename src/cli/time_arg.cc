// SPDX-License-Identifier: BSD-2-Clause
#include "time_arg.h"

#include "cli.h"

#include <cctype>

namespace cli {

namespace {

constexpr unsigned kMaxFractionDigits = 9;
// Far beyond any file (68 years), and seconds x a 32-bit rate fits 64 bits.
constexpr uint64_t kMaxSeconds = 1ull << 31;

uint64_t pow10(unsigned n)
{
    uint64_t p = 1;
    while (n--)
        p *= 10;
    return p;
}

bool all_digits(const std::string &s)
{
    if (s.empty())
        return false;
    for (char c : s)
        if (!std::isdigit((unsigned char) c))
            return false;
    return true;
}

// A run of at most `max_digits` decimal digits.
bool parse_number(const std::string &s, size_t max_digits, uint64_t &out)
{
    if (!all_digits(s) || s.size() > max_digits)
        return false;
    out = 0;
    for (char c : s)
        out = out * 10 + (uint64_t) (c - '0');
    return true;
}

} // namespace

uint64_t TimeArg::to_blocks(uint32_t rate) const
{
    if (is_blocks)
        return blocks;
    return seconds * rate + fraction * rate / pow10(fraction_digits);
}

uint64_t TimeArg::to_ms(uint32_t rate) const
{
    if (is_blocks)
        return rate ? blocks / rate * 1000 + blocks % rate * 1000 / rate : 0;
    return seconds * 1000 + fraction * 1000 / pow10(fraction_digits);
}

TimeArg parse_time_arg(const std::string &option, const std::string &text, bool allow_sign)
{
    auto bad = [&]() {
        return UsageError{option + " takes a block count (88200 or 88200s) or mm:ss[.fff]" +
                          std::string(allow_sign ? ", counted from the end with -, from --skip with +" : "") +
                          ", not '" + text + "'"};
    };
    TimeArg t;
    std::string s = text;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        if (!allow_sign)
            throw bad();
        t.anchor = s[0] == '-' ? TimeArg::FromEnd : TimeArg::FromSkip;
        s.erase(0, 1);
    }
    const size_t colon = s.find(':');
    if (colon == std::string::npos) {
        if (!s.empty() && s.back() == 's')
            s.pop_back();
        // 19 digits always fit 64 bits.
        if (!parse_number(s, 19, t.blocks))
            throw bad();
        t.is_blocks = true;
        return t;
    }
    uint64_t minutes = 0, secs = 0;
    const std::string sec_part = s.substr(colon + 1);
    const size_t dot = sec_part.find('.');
    const std::string whole = sec_part.substr(0, dot);
    // Seconds are below 60 as a clock shows them, with at most two digits.
    if (!parse_number(s.substr(0, colon), 12, minutes) || !parse_number(whole, 2, secs) || secs >= 60)
        throw bad();
    if (dot != std::string::npos) {
        const std::string frac = sec_part.substr(dot + 1);
        if (!parse_number(frac, kMaxFractionDigits, t.fraction))
            throw bad();
        t.fraction_digits = (unsigned) frac.size();
    }
    t.seconds = minutes * 60 + secs;
    if (t.seconds > kMaxSeconds)
        throw bad();
    return t;
}

} // namespace cli
