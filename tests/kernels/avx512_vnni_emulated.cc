// SPDX-License-Identifier: BSD-2-Clause
// The decoder's AVX-512 VNNI filter unit (the AVX-512 source with the dot
// products by vpdpwssd), compiled against the plain C++ intrinsics of
// avx512_emulation.h.
#include "emulated.h"

#define APE_AVX512_EMULATION "../../tests/kernels/avx512_emulation.h"
#define APE_AVX512_ENTRY ape_filter_run_avx512_vnni_emulated
#include "../../src/tavrel/apedec_avx512_vnni.cc"
