/* SPDX-License-Identifier: BSD-2-Clause */
// Plain C++ versions of exactly the AVX-512 intrinsics the decoder's
// AVX-512 filter unit uses, lane by lane as Intel's intrinsics guide
// documents each, so that the tests can compile that unit's source against
// them and compare it with the reference on any CPU. Lanes are numbered
// from the least significant; words and doublewords are little-endian in
// the register's bytes, as on the CPU.
#pragma once

#include <cstdint>
#include <cstring>

typedef uint32_t __mmask32;

struct __m128i {
    uint8_t b[16];
};
struct __m512i {
    uint8_t b[64];
};

namespace avx512_emulation {

template <class R> inline uint16_t word(const R &r, int i) { return (uint16_t) (r.b[2 * i] | r.b[2 * i + 1] << 8); }
template <class R> inline void set_word(R &r, int i, uint16_t v)
{
    r.b[2 * i] = (uint8_t) v;
    r.b[2 * i + 1] = (uint8_t) (v >> 8);
}
template <class R> inline uint32_t dword(const R &r, int i)
{
    return (uint32_t) word(r, 2 * i) | (uint32_t) word(r, 2 * i + 1) << 16;
}
template <class R> inline void set_dword(R &r, int i, uint32_t v)
{
    set_word(r, 2 * i, (uint16_t) v);
    set_word(r, 2 * i + 1, (uint16_t) (v >> 16));
}
inline int32_t product(uint16_t a, uint16_t b) { return (int32_t) (int16_t) a * (int16_t) b; }

} // namespace avx512_emulation

// ---- Loads, stores, constants ----

inline __m512i _mm512_loadu_si512(const void *p)
{
    __m512i r;
    std::memcpy(r.b, p, 64);
    return r;
}
inline void _mm512_storeu_si512(void *p, __m512i a) { std::memcpy(p, a.b, 64); }
inline __m512i _mm512_setzero_si512()
{
    __m512i r;
    std::memset(r.b, 0, 64);
    return r;
}
inline __m512i _mm512_set1_epi16(short a)
{
    __m512i r;
    for (int i = 0; i < 32; i++)
        avx512_emulation::set_word(r, i, (uint16_t) a);
    return r;
}
// Doubleword 0 = a, the rest 0.
inline __m128i _mm_cvtsi32_si128(int a)
{
    __m128i r;
    std::memset(r.b, 0, 16);
    avx512_emulation::set_dword(r, 0, (uint32_t) a);
    return r;
}
// The 128 bits in the low lane, the rest 0.
inline __m512i _mm512_zextsi128_si512(__m128i a)
{
    __m512i r = _mm512_setzero_si512();
    std::memcpy(r.b, a.b, 16);
    return r;
}

// ---- Arithmetic ----

// Words: a + b, the low 16 bits.
inline __m512i _mm512_add_epi16(__m512i a, __m512i b)
{
    using namespace avx512_emulation;
    __m512i r;
    for (int i = 0; i < 32; i++)
        set_word(r, i, (uint16_t) (word(a, i) + word(b, i)));
    return r;
}
// Words: the low 16 bits of the 32-bit product of the signed words.
inline __m512i _mm512_mullo_epi16(__m512i a, __m512i b)
{
    using namespace avx512_emulation;
    __m512i r;
    for (int i = 0; i < 32; i++)
        set_word(r, i, (uint16_t) (uint32_t) product(word(a, i), word(b, i)));
    return r;
}
// Doublewords: a + b, the low 32 bits.
inline __m512i _mm512_add_epi32(__m512i a, __m512i b)
{
    using namespace avx512_emulation;
    __m512i r;
    for (int i = 0; i < 16; i++)
        set_dword(r, i, dword(a, i) + dword(b, i));
    return r;
}
// Doubleword j: the sum of the signed products of words 2j and 2j + 1 of a
// and b, the low 32 bits (only two products of -32768 by -32768 leave the
// 32-bit range, and come out 0x80000000).
inline __m512i _mm512_madd_epi16(__m512i a, __m512i b)
{
    using namespace avx512_emulation;
    __m512i r;
    for (int j = 0; j < 16; j++)
        set_dword(r, j,
                  (uint32_t) product(word(a, 2 * j), word(b, 2 * j)) +
                      (uint32_t) product(word(a, 2 * j + 1), word(b, 2 * j + 1)));
    return r;
}
// VNNI: doubleword j of src plus the two signed products of words 2j and
// 2j + 1 of a and b, the low 32 bits (this form does not saturate).
inline __m512i _mm512_dpwssd_epi32(__m512i src, __m512i a, __m512i b)
{
    using namespace avx512_emulation;
    __m512i r;
    for (int j = 0; j < 16; j++)
        set_dword(r, j,
                  dword(src, j) + (uint32_t) product(word(a, 2 * j), word(b, 2 * j)) +
                      (uint32_t) product(word(a, 2 * j + 1), word(b, 2 * j + 1)));
    return r;
}
// Words where k has the bit: a shifted right arithmetically by imm (by 16
// or more: the sign in every bit); elsewhere src.
inline __m512i _mm512_mask_srai_epi16(__m512i src, __mmask32 k, __m512i a, unsigned int imm)
{
    using namespace avx512_emulation;
    __m512i r = src;
    for (int i = 0; i < 32; i++)
        if (k >> i & 1) {
            const int16_t v = (int16_t) word(a, i);
            set_word(r, i, (uint16_t) (int16_t) (imm > 15 ? (v < 0 ? -1 : 0) : v >> imm));
        }
    return r;
}
// Words where k has the bit: a; elsewhere 0.
inline __m512i _mm512_maskz_mov_epi16(__mmask32 k, __m512i a)
{
    using namespace avx512_emulation;
    __m512i r = _mm512_setzero_si512();
    for (int i = 0; i < 32; i++)
        if (k >> i & 1)
            set_word(r, i, word(a, i));
    return r;
}

// ---- Moving lanes ----

// The 128-byte value a:b (a above) shifted right by imm & 15 doublewords;
// its low 64 bytes.
inline __m512i _mm512_alignr_epi32(__m512i a, __m512i b, int imm)
{
    using namespace avx512_emulation;
    const int n = imm & 15;
    __m512i r;
    for (int j = 0; j < 16; j++)
        set_dword(r, j, j + n < 16 ? dword(b, j + n) : dword(a, j + n - 16));
    return r;
}
// In each 128-bit lane: the 32 bytes a_lane:b_lane (a above) shifted right
// by imm bytes; their low 16 bytes (0 beyond the 32).
inline __m512i _mm512_alignr_epi8(__m512i a, __m512i b, int imm)
{
    __m512i r;
    for (int lane = 0; lane < 4; lane++)
        for (int i = 0; i < 16; i++) {
            const int at = i + (imm & 0xFF);
            r.b[16 * lane + i] = at < 16 ? b.b[16 * lane + at] : at < 32 ? a.b[16 * lane + at - 16] : 0;
        }
    return r;
}
// The 128-bit lane imm & 3.
inline __m128i _mm512_extracti32x4_epi32(__m512i a, int imm)
{
    __m128i r;
    std::memcpy(r.b, a.b + 16 * (imm & 3), 16);
    return r;
}
// The low 128 bits.
inline __m128i _mm512_castsi512_si128(__m512i a)
{
    __m128i r;
    std::memcpy(r.b, a.b, 16);
    return r;
}
// Doubleword sums, wrapping.
inline __m128i _mm_add_epi32(__m128i a, __m128i b)
{
    using namespace avx512_emulation;
    __m128i r;
    for (int j = 0; j < 4; j++)
        set_dword(r, j, dword(a, j) + dword(b, j));
    return r;
}
// Doubleword j of the result is doubleword (imm >> 2j) & 3 of a.
inline __m128i _mm_shuffle_epi32(__m128i a, int imm)
{
    using namespace avx512_emulation;
    __m128i r;
    for (int j = 0; j < 4; j++)
        set_dword(r, j, dword(a, (imm >> (2 * j)) & 3));
    return r;
}
// Doubleword 0.
inline int _mm_cvtsi128_si32(__m128i a) { return (int) avx512_emulation::dword(a, 0); }
// Word imm & 7, zero-extended.
inline int _mm_extract_epi16(__m128i a, int imm) { return avx512_emulation::word(a, imm & 7); }
