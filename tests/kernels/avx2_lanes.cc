// SPDX-License-Identifier: BSD-2-Clause
// AVX2's own versions of the AVX-512 operations the emulation must match
// lane for lane on each 256-bit half, run on this CPU where it has AVX2: the
// emulation's reading of the intrinsics guide, checked against hardware.
#include "emulated.h"

#include <immintrin.h>

#include <cstdint>
#include <cstring>

namespace {

__attribute__((target("avx2"))) inline __m256i load(const uint8_t *p) { return _mm256_loadu_si256((const __m256i *) p); }
__attribute__((target("avx2"))) inline void store(uint8_t *p, __m256i v) { _mm256_storeu_si256((__m256i *) p, v); }

} // namespace

// Each takes two 32-byte operands and writes 32 bytes; `op` picks the
// operation (the order of avx2_lane_ops in test_filter_kernels.cc).
__attribute__((target("avx2"))) void avx2_lane_op(int op, const uint8_t *a, const uint8_t *b, uint8_t *out)
{
    const __m256i x = load(a), y = load(b);
    __m256i r = _mm256_setzero_si256();
    switch (op) {
    case 0: r = _mm256_add_epi16(x, y); break;
    case 1: r = _mm256_mullo_epi16(x, y); break;
    case 2: r = _mm256_add_epi32(x, y); break;
    case 3: r = _mm256_madd_epi16(x, y); break;
    case 4: r = _mm256_alignr_epi8(x, y, 2); break;
    case 5: r = _mm256_alignr_epi8(x, y, 14); break;
    case 6: r = _mm256_srai_epi16(x, 1); break;
    case 7: r = _mm256_add_epi32(y, _mm256_madd_epi16(x, y)); break; // vpdpwssd(y, x, y)
    }
    store(out, r);
}

// Word i of the 128-bit lane `lane` of a, as _mm_extract_epi16 gives it.
__attribute__((target("avx2"))) int avx2_extract_word(const uint8_t *a, int lane, int i)
{
    const __m128i v = lane ? _mm256_extracti128_si256(load(a), 1) : _mm256_castsi256_si128(load(a));
    int w[8] = {_mm_extract_epi16(v, 0), _mm_extract_epi16(v, 1), _mm_extract_epi16(v, 2), _mm_extract_epi16(v, 3),
                _mm_extract_epi16(v, 4), _mm_extract_epi16(v, 5), _mm_extract_epi16(v, 6), _mm_extract_epi16(v, 7)};
    return w[i & 7];
}
