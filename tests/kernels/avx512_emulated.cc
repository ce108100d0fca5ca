// SPDX-License-Identifier: BSD-2-Clause
// The decoder's AVX-512 filter unit, compiled from its own source against
// the plain C++ intrinsics of avx512_emulation.h: the same kernel, runnable
// and comparable with the reference on a CPU without AVX-512.
#include "emulated.h"

#define APE_AVX512_EMULATION "../../tests/kernels/avx512_emulation.h"
#define APE_AVX512_ENTRY ape_filter_run_avx512_emulated
#include "../../src/tavrel/apedec_avx512.cc"
