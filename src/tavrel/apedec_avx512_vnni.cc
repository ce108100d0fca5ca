// SPDX-License-Identifier: BSD-2-Clause
/* The AVX-512 filters again, with the dot products by vpdpwssd, for CPUs
 * with AVX-512 VNNI beside F, BW and VL: the same source compiled for that
 * set (see apedec_avx512.cc). */
#define APE_AVX512_VNNI 1
#include "apedec_avx512.cc"
