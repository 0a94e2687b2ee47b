// Row kernels of the five-tap filters: the inner loops behind Filter_5's passes and the halving
// passes of Filter::downsample.
//
// Every output is the five-term sum (((((0 + a[-2]·t[-2]) + a[-1]·t[-1]) + a[0]·t[0]) + a[1]·t[1])
// + a[2]·t[2]) in single precision, whichever instruction set computes it: the vector paths
// only compute several independent outputs at once and never reorder or fuse a sum, so every
// level gives the same bits (the face library is built with -ffp-contract=off).
//
// Thread-safety: pure functions of their arguments; callers split rows among threads.
#pragma once

namespace filter_rows {

// Instruction sets a kernel may use. `best` picks the widest one this processor runs; the float
// kernels take avx512 as avx, the byte kernels take anything short of avx512 as scalar.
enum class Simd { scalar, sse, avx, avx512, best };

// The instruction set `best` stands for on this processor.
Simd detected_simd();

// out[i] = Σ_{j=-2..2} in[i + j]·taps[j + 2] for i in [0, n). Reads in[-2] … in[n + 1].
void horizontal(const float* in, float* out, int n, const float taps[5], Simd simd = Simd::best);

// out[i] = Σ_{j=-2..2} rows[j + 2][i]·taps[j + 2] for i in [0, n): five input rows, one output.
void vertical(const float* const rows[5], float* out, int n, const float taps[5],
              Simd simd = Simd::best);

// Halving along a row: out[k] = Σ_{j=-2..2} in[2k + j]·taps[j + 2] for k in [0, n).
// Reads in[-2] … in[2n].
void horizontal_even(const float* in, float* out, int n, const float taps[5],
                     Simd simd = Simd::best);

// The byte forms of vertical and horizontal_even: each sum (taken as above from the samples
// as floats) is truncated toward zero and its low eight bits kept.
void vertical(const unsigned char* const rows[5], unsigned char* out, int n, const float taps[5],
              Simd simd = Simd::best);
void horizontal_even(const unsigned char* in, unsigned char* out, int n, const float taps[5],
                     Simd simd = Simd::best);

}  // namespace filter_rows
