/* The adaptive filters' inner step, in one variant per instruction set.
 * Private to the frame decoder; the decoder record keeps the variant
 * ape_decode_init chose. Only <stdint.h> here: the vector units include
 * this header and must not compile anything the other units share. */
#ifndef TAVREL_APEDEC_KERNELS_H
#define TAVREL_APEDEC_KERNELS_H

#include <stdint.h>

/* One filter step over `order` 16-bit coefficients: returns the dot product
 * of coeffs and delay, the products summed in wrapping 32-bit arithmetic;
 * then, by the sign of the filter's input, adds adapt to the coefficients
 * (input < 0), subtracts it (input > 0) or leaves them (input 0), each
 * element wrapping at 16 bits. The dot product sees the coefficients from
 * before the update. The vector variants need order to be a multiple of
 * 16, as every order of the format is. */
typedef int32_t (*ape_filter_step_fn)(int16_t *coeffs, const int16_t *delay, const int16_t *adapt,
                                      int order, int32_t input);

/* Two such steps in one pass over the coefficients, the windows one value
 * on for the second, as the memory stands when the call begins: returns the
 * first dot product, stores the second at *second. The caller corrects for
 * the values the first sample writes under the second sample's windows. */
typedef int32_t (*ape_filter_pair_fn)(int16_t *coeffs, const int16_t *delay, const int16_t *adapt,
                                      int order, int32_t input0, int32_t input1, int32_t *second);

/* Plain C++, the reference: the format's dot product and element-wise
 * update, one element at a time. */
int32_t ape_filter_step_c(int16_t *coeffs, const int16_t *delay, const int16_t *adapt, int order,
                          int32_t input);
int32_t ape_filter_pair_c(int16_t *coeffs, const int16_t *delay, const int16_t *adapt, int order,
                          int32_t input0, int32_t input1, int32_t *second);

#if defined(__i386__) || defined(__x86_64__)
#define TAVREL_X86_KERNELS 1
/* Each compiled for its own instruction set; call only where the CPU has it. */
int32_t ape_filter_step_sse2(int16_t *coeffs, const int16_t *delay, const int16_t *adapt, int order,
                             int32_t input);
int32_t ape_filter_step_avx2(int16_t *coeffs, const int16_t *delay, const int16_t *adapt, int order,
                             int32_t input);
int32_t ape_filter_pair_sse2(int16_t *coeffs, const int16_t *delay, const int16_t *adapt, int order,
                             int32_t input0, int32_t input1, int32_t *second);
int32_t ape_filter_pair_avx2(int16_t *coeffs, const int16_t *delay, const int16_t *adapt, int order,
                             int32_t input0, int32_t input1, int32_t *second);
#endif

/* The variants this CPU can run, the reference first and the one
 * ape_decode_init chooses last. */
struct ape_filter_kernel {
    const char *name;
    ape_filter_step_fn step;
    ape_filter_pair_fn pair;
};
int ape_filter_kernels(const ape_filter_kernel **list);

#endif
