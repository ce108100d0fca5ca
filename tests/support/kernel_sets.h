/* SPDX-License-Identifier: BSD-2-Clause */
// The instruction sets the decoder's kernels are written for, as test
// parameters: a kernel test runs once per set, on the kernels the decoder's
// one choice takes for that set, against the reference (the choice with no
// set). It skips, naming the set, where this CPU lacks the set or where the
// set brings no kernel of the kind the test is about.
#pragma once

#include <gtest/gtest.h>

#include "../../src/tavrel/apedec_kernels.h"

#include <string>

namespace kernel_sets {

inline const APECpuSet &set(int i) { return ape_cpu_sets[i]; }

// The set's features with those it builds on.
inline uint32_t features(int i) { return set(i).bit | set(i).requires; }

inline bool cpu_has(int i) { return (ape_cpu_features() & features(i)) == features(i); }

// Test names: the set's name.
inline std::string name(const testing::TestParamInfo<int> &info) { return set(info.param).name; }

inline auto all() { return testing::Range(0, ape_cpu_set_count); }

} // namespace kernel_sets

// In a test of set i: skips unless the CPU has the set and the set brings a
// kernel of its own in member `run` of APEKernels.
#define SKIP_UNLESS_SET_BRINGS(i, run)                                                                          \
    do {                                                                                                        \
        if (!kernel_sets::cpu_has(i))                                                                           \
            GTEST_SKIP() << "this CPU lacks " << kernel_sets::set(i).name;                                     \
        if (ape_choose_kernels(kernel_sets::features(i)).run ==                                                 \
            ape_choose_kernels(kernel_sets::set(i).requires).run)                                               \
            GTEST_SKIP() << kernel_sets::set(i).name << " brings no " #run " kernel of its own";               \
    } while (0)
