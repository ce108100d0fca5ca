/* SPDX-License-Identifier: BSD-2-Clause */
// Bytes as lowercase hexadecimal and back, as the tests and the helper
// programs they run (Python with Mutagen, TagLib) pass binary values in text.
// Header-only: the TagLib helper program links nothing else of the tests.
#pragma once

#include <string>

namespace testing_support {

inline std::string hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

inline std::string unhex(const std::string &h)
{
    std::string out;
    for (size_t i = 0; i + 1 < h.size(); i += 2)
        out += (char) std::stoi(h.substr(i, 2), nullptr, 16);
    return out;
}

} // namespace testing_support
