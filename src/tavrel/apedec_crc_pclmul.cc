// SPDX-License-Identifier: BSD-2-Clause
/* The frame CRC (zlib's CRC-32, reflected polynomial 0xEDB88320) for CPUs
 * with carry-less multiplication: the bytes are folded 64 at a time into
 * four 128-bit remainders, which are folded into one, then reduced to 32
 * bits (Barrett). Each constant is x^n mod P for the distance n a fold
 * moves bits across, in the reflected order and shifted one bit, as
 * carry-less products of reflected values come out one bit short. This
 * unit alone is compiled with -mpclmul -msse4.1 and is called only after
 * the CPU said it has both; it includes nothing but the intrinsics and
 * the kernels' header, so nothing it compiles is shared. The bytes that do
 * not fill a block go through a table of its own. A stereo chunk's PCM is
 * folded here too, from the registers it is put together in for its
 * store: no second pass over the bytes. */
#include <immintrin.h>
#include <stddef.h>
#include <stdint.h>

#include "apedec_kernels.h"

namespace {

/* x^(4*128+32) and x^(4*128-32): four blocks on. */
const uint64_t k1 = 0x154442bd4, k2 = 0x1c6e41596;
/* x^(128+32) and x^(128-32): one block on. */
const uint64_t k3 = 0x1751997d0, k4 = 0x0ccaa009e;
/* x^64 for the fold from 64 bits to 32. */
const uint64_t k5 = 0x163cd6124;
/* P and floor(x^64 / P), reflected, for the reduction. */
const uint64_t poly = 0x1db710641, mu = 0x1f7011641;

inline __m128i fold(__m128i x, __m128i k, __m128i data)
{
    return _mm_xor_si128(_mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11)),
                         data);
}

inline __m128i load(const uint8_t *p) { return _mm_loadu_si128((const __m128i *) p); }

} // namespace

/* 128 bits to 64, then to 32. */
static uint32_t reduce(__m128i x)
{
    const __m128i k34 = _mm_set_epi64x((long long) k4, (long long) k3);
    const __m128i mask32 = _mm_set_epi32(0, 0, 0, -1);
    x = _mm_xor_si128(_mm_clmulepi64_si128(x, k34, 0x10), _mm_srli_si128(x, 8));
    x = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x, mask32), _mm_set_epi64x(0, (long long) k5), 0x00),
                      _mm_srli_si128(x, 4));
    /* Barrett: q = (x mod x^32) * mu, then x - q * P. */
    const __m128i pm = _mm_set_epi64x((long long) mu, (long long) poly);
    __m128i q = _mm_clmulepi64_si128(_mm_and_si128(x, mask32), pm, 0x10);
    q = _mm_clmulepi64_si128(_mm_and_si128(q, mask32), pm, 0x00);
    return (uint32_t) _mm_extract_epi32(_mm_xor_si128(x, q), 1);
}

/* crc is the register, not inverted; n at least 64 and a multiple of 16. */
static uint32_t fold_blocks(uint32_t crc, const uint8_t *p, size_t n)
{
    __m128i x0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128((int) crc));
    __m128i x1 = load(p + 16), x2 = load(p + 32), x3 = load(p + 48);
    p += 64;
    n -= 64;
    const __m128i k12 = _mm_set_epi64x((long long) k2, (long long) k1);
    for (; n >= 64; n -= 64, p += 64) {
        x0 = fold(x0, k12, load(p));
        x1 = fold(x1, k12, load(p + 16));
        x2 = fold(x2, k12, load(p + 32));
        x3 = fold(x3, k12, load(p + 48));
    }
    const __m128i k34 = _mm_set_epi64x((long long) k4, (long long) k3);
    __m128i x = fold(x0, k34, x1);
    x = fold(x, k34, x2);
    x = fold(x, k34, x3);
    for (; n >= 16; n -= 16, p += 16)
        x = fold(x, k34, load(p));
    return reduce(x);
}

namespace {

struct byte_table {
    uint32_t v[256];
};

constexpr byte_table make_byte_table()
{
    byte_table t{};
    for (uint32_t i = 0; i < 256; i++) {
        uint32_t c = i;
        for (int k = 0; k < 8; k++)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t.v[i] = c;
    }
    return t;
}

constexpr byte_table table = make_byte_table();

} // namespace

uint32_t ape_crc32_pclmul(uint32_t crc, const uint8_t *p, size_t n)
{
    crc = ~crc;
    if (n >= 64) {
        const size_t whole = n & ~(size_t) 15;
        crc = fold_blocks(crc, p, whole);
        p += whole;
        n -= whole;
    }
    while (n--)
        crc = table.v[(crc ^ *p++) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

namespace {

/* Four blocks' PCM, 16 bytes: each block's left in the low half of its
 * 32-bit lane, right in the high half, as a little-endian store lays out
 * left then right. */
inline __m128i pcm4(const int32_t *left, const int32_t *right)
{
    const __m128i l = _mm_loadu_si128((const __m128i *) left), r = _mm_loadu_si128((const __m128i *) right);
    return _mm_or_si128(_mm_and_si128(l, _mm_set1_epi32(0xFFFF)), _mm_slli_epi32(r, 16));
}

inline void store(uint8_t *p, __m128i v) { _mm_storeu_si128((__m128i *) p, v); }

} // namespace

/* The PCM is folded from the registers it is built in, 16 blocks (64
 * bytes) at a time, then 4; the blocks that fill no 16 bytes are written
 * and go through the table. */
uint32_t ape_output_stereo_pclmul(uint32_t crc, const int32_t *left, const int32_t *right, uint8_t *out, int count)
{
    int i = 0;
    if (count >= 16) {
        __m128i x0 = pcm4(left, right), x1 = pcm4(left + 4, right + 4), x2 = pcm4(left + 8, right + 8),
                x3 = pcm4(left + 12, right + 12);
        store(out, x0);
        store(out + 16, x1);
        store(out + 32, x2);
        store(out + 48, x3);
        x0 = _mm_xor_si128(x0, _mm_cvtsi32_si128((int) ~crc));
        const __m128i k12 = _mm_set_epi64x((long long) k2, (long long) k1);
        for (i = 16; i + 16 <= count; i += 16) {
            const __m128i b0 = pcm4(left + i, right + i), b1 = pcm4(left + i + 4, right + i + 4),
                          b2 = pcm4(left + i + 8, right + i + 8), b3 = pcm4(left + i + 12, right + i + 12);
            store(out + 4 * i, b0);
            store(out + 4 * i + 16, b1);
            store(out + 4 * i + 32, b2);
            store(out + 4 * i + 48, b3);
            x0 = fold(x0, k12, b0);
            x1 = fold(x1, k12, b1);
            x2 = fold(x2, k12, b2);
            x3 = fold(x3, k12, b3);
        }
        const __m128i k34 = _mm_set_epi64x((long long) k4, (long long) k3);
        __m128i x = fold(x0, k34, x1);
        x = fold(x, k34, x2);
        x = fold(x, k34, x3);
        for (; i + 4 <= count; i += 4) {
            const __m128i b = pcm4(left + i, right + i);
            store(out + 4 * i, b);
            x = fold(x, k34, b);
        }
        crc = ~reduce(x);
    }
    const int from = i;
    for (; i < count; i++) {
        const uint32_t w = (uint32_t) (uint16_t) left[i] | (uint32_t) (uint16_t) right[i] << 16;
        const uint8_t b[4] = {(uint8_t) w, (uint8_t) (w >> 8), (uint8_t) (w >> 16), (uint8_t) (w >> 24)};
        __builtin_memcpy(out + 4 * i, b, 4);
    }
    return ape_crc32_pclmul(crc, out + 4 * from, (size_t) (count - from) * 4);
}
