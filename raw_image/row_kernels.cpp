// The portable row kernels and the choice of the kernel set for this CPU.
#include "raw_image/row_kernels.hpp"

#include "raw_image/converters.hpp"

namespace raw_image_detail {
namespace {

// Byte positions of red and blue in a three-byte pixel; green is always byte 1.
template <bool kBgr>
constexpr int kRed = kBgr ? 2 : 0;
template <bool kBgr>
constexpr int kBlue = kBgr ? 0 : 2;

template <bool kBgr>
void to_gray(unsigned char* d, const unsigned char* s, int w) {
  for (int x = 0; x < w; ++x) {
    float r = s[3 * x + kRed<kBgr>], g = s[3 * x + 1], b = s[3 * x + kBlue<kBgr>];
    d[x] = rgb_y(r, g, b);
  }
}

template <bool kBgr>
void to_yuv(unsigned char* d, const unsigned char* s, int w) {
  for (int x = 0; x < w; ++x) {
    float r = s[3 * x + kRed<kBgr>], g = s[3 * x + 1], b = s[3 * x + kBlue<kBgr>];
    d[3 * x] = rgb_y(r, g, b);
    d[3 * x + 1] = rgb_u(r, g, b);
    d[3 * x + 2] = rgb_v(r, g, b);
  }
}

const Row_Kernel_Set kPortable = {"portable", to_gray<false>, to_gray<true>, to_yuv<false>,
                                  to_yuv<true>};

}  // namespace

const Row_Kernel_Set& portable_row_kernels() { return kPortable; }

std::vector<const Row_Kernel_Set*> supported_row_kernels() {
  __builtin_cpu_init();  // harmless when done already; needed if called from a constructor
  std::vector<const Row_Kernel_Set*> sets = {&kPortable};
  if (__builtin_cpu_supports("ssse3")) sets.push_back(&ssse3_row_kernels());
  if (__builtin_cpu_supports("avx2")) sets.push_back(&avx2_row_kernels());
  return sets;
}

const Row_Kernel_Set& best_row_kernels() {
  static const Row_Kernel_Set& best = *supported_row_kernels().back();
  return best;
}

}  // namespace raw_image_detail
