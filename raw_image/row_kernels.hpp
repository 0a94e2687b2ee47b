// Row kernels of the two conversions that carry most pixels: three-byte colour (RGB or BGR)
// to gray and to YUV. Each kernel set gives exactly the bytes of the reference rule in
// converters.hpp for every colour; the sets differ only in the instruction set they use.
//
// Kernels are plain functions without state; any may run on any thread. A kernel converts
// `width` pixels from src into dst. The vector kernels read a block of pixels before writing
// it, which equals pixel-by-pixel conversion when dst and src are disjoint or dst == src;
// callers with other overlaps use the portable set, which converts pixel by pixel.
#pragma once

#include <vector>

namespace raw_image_detail {

using Row_Kernel = void (*)(unsigned char* dst, const unsigned char* src, int width);

struct Row_Kernel_Set {
  const char* name;
  Row_Kernel rgb_to_gray;
  Row_Kernel bgr_to_gray;
  Row_Kernel rgb_to_yuv;  // Y, U, V bytes per pixel
  Row_Kernel bgr_to_yuv;
};

// Pixel by pixel, on the exact single-precision forms; runs on any x86-64.
const Row_Kernel_Set& portable_row_kernels();
// 16-bit fixed point and single precision on SSSE3 or AVX2 vectors. Precondition: the CPU
// has the instruction set (see supported_row_kernels).
const Row_Kernel_Set& ssse3_row_kernels();
const Row_Kernel_Set& avx2_row_kernels();

// Every set this CPU can run, portable first.
std::vector<const Row_Kernel_Set*> supported_row_kernels();
// The fastest set this CPU can run, chosen on first use.
const Row_Kernel_Set& best_row_kernels();

}  // namespace raw_image_detail
