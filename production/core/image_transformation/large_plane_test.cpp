// The transformations on planes large enough to be shared among threads: the same bits for any
// thread count, and working memory bounded by their output. For the memory, each operation runs
// on 12 megapixels in a child process that resets its peak resident size just before the call,
// so nothing else the test program did counts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <omp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "production/core/general/halve_bounds.hpp"
#include "production/core/image_transformation/filter/filter_5.hpp"
#include "production/core/image_transformation/image_scaler.hpp"
#include "production/core/image_transformation/normalized_wavelet_transform.hpp"
#include "production/core/image_transformation/wavelet_transform.hpp"
#include "production/core/types/matrix_test_support.hpp"

namespace {

constexpr int kWidth = 4000;
constexpr int kHeight = 3000;

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM"); -1 when absent.
long long status_bytes(const char* field) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long long kib = -1;
  const size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, field, n) == 0 && line[n] == ':') kib = std::atoll(line + n + 1);
  }
  std::fclose(f);
  return kib < 0 ? -1 : kib * 1024;
}

// Makes the peak resident size start again from the current one; false where the kernel does
// not allow it.
bool reset_peak() {
  const int fd = ::open("/proc/self/clear_refs", O_WRONLY);
  if (fd < 0) return false;
  const bool ok = ::write(fd, "5", 1) == 1;
  ::close(fd);
  return ok;
}

// In a child process: builds the input, then measures how far the resident size climbs above
// its level before `op` while op runs. -1 when the system cannot measure it.
long long peak_growth(const std::function<void()>& prepare, const std::function<void()>& op) {
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    omp_set_num_threads(1);  // the parent's helper threads do not exist in the child
    prepare();
    long long growth = -1;
    const long long before = status_bytes("VmRSS");
    if (before >= 0 && reset_peak()) {
      op();
      const long long peak = status_bytes("VmHWM");
      if (peak >= 0) growth = peak - before;
    }
    const bool sent = ::write(fds[1], &growth, sizeof growth) == sizeof growth;
    ::_exit(sent ? 0 : 1);
  }
  ::close(fds[1]);
  long long growth = -1;
  if (pid < 0 || ::read(fds[0], &growth, sizeof growth) != sizeof growth) growth = -1;
  ::close(fds[0]);
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  return growth;
}

Float_Matrix photo() {
  Float_Matrix m;
  m.allocate(0, 0, kWidth, kHeight);
  for (int y = 0; y < kHeight; ++y)
    for (int x = 0; x < kWidth; ++x) m(x, y) = static_cast<float>((x * 7 + y * 13 + x * y) % 256);
  return m;
}

long long plane_bytes(const Rect_Generic<int>& r) { return 4LL * r.width * r.height; }

TEST(LargePlanes, TwelveMegapixelsNeedUnderTwiceTheirOutput) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's shadow memory inflates the resident size";
#endif
  Float_Matrix in;
  struct Case {
    std::string name;
    long long output_bytes;
    std::function<void()> op;
  };
  const Rect_Generic<int> window(0, 0, kWidth, kHeight);
  const Rect_Generic<int> half = halve_bounds(window, 0, 0);
  const Rect_Generic<int> scaled = window.scaled(0.75f);
  // A wavelet level's four bands, each the input shrunk by the taps and halved.
  const Rect_Generic<int> band(0, 0, (kWidth - 3) / 2, (kHeight - 3) / 2);
  const Case cases[] = {
      {"downsample", plane_bytes(half),
       [&] {
         Float_Matrix out;
         out.allocate(half);
         Filter_5(2).downsample(in, out);
       }},
      {"scale", plane_bytes(scaled),
       [&] {
         Float_Matrix out;
         out.allocate(scaled);
         Image_Scaler(2, 1).scale(in, 0.75f, out);
       }},
      {"wavelet level", 4 * plane_bytes(band),
       [&] {
         Wavelet_Level level;
         critically_sampled_4_4(in, level);
       }},
  };
  for (const Case& c : cases) {
    const long long growth = peak_growth([&] { in = photo(); }, c.op);
    if (growth < 0) GTEST_SKIP() << "the peak resident size cannot be reset here";
    EXPECT_LT(growth, 2 * c.output_bytes) << c.name << ": output " << c.output_bytes;
    EXPECT_GT(growth, c.output_bytes / 2) << c.name << ": the output was not even touched";
  }
}

float texture(int x, int y) {
  return static_cast<float>((x * 7919 + y * 104729) % 256) * 0.37f + static_cast<float>(x) / 7.0f;
}

// Every output of the operations that split their rows, on planes over the size below which
// they stay on the calling thread.
std::vector<Float_Matrix> outputs(const Float_Matrix& in) {
  std::vector<Float_Matrix> out;
  auto fresh = [&](const Rect_Generic<int>& r) {
    out.push_back(matrix_testing::filled(r, 0.0f));
    return out.back();
  };
  Filter_5(2).apply(in, fresh(in.bounds()));
  Filter_5(3).downsample(in, fresh(halve_bounds(in.bounds(), 0, 0)));
  const Byte_Matrix bytes = in.to_byte();
  Byte_Matrix half_bytes =
      matrix_testing::filled<unsigned char>(halve_bounds(in.bounds(), 0, 0), 0);
  Filter_5(3).downsample(bytes, half_bytes);
  out.push_back(half_bytes.to_float());
  for (float s : {0.75f, 1.3f}) Image_Scaler(2, 1).scale(in, s, fresh(in.bounds().scaled(s)));
  Image_Scaler(2, 1).rotate_and_scale(in, 500, 350, 17.0f, 1.7f, 1.7f, 350, 250,
                                      fresh(Rect_Generic<int>(0, 0, 700, 500)));
  Wavelet_Transform w;
  w.create(in, 0, 1, 3);
  Normalized_Wavelet_Transform n;
  n.create_from(w, 1, 2);
  for (int l = 0; l < 3; ++l)
    for (int b = 0; b < 4; ++b) out.push_back(w.band(l, b));
  for (int l = 0; l < 2; ++l)
    for (int b = 0; b < 4; ++b) out.push_back(n.band(l, b));
  return out;
}

TEST(LargePlanes, SameBitsForAnyThreadCount) {
  const Float_Matrix in = matrix_testing::plane(Rect_Generic<int>(-3, 5, 1000, 701), texture);
  omp_set_num_threads(1);
  const std::vector<Float_Matrix> one = outputs(in);
  for (int threads : {3, omp_get_num_procs()}) {
    omp_set_num_threads(threads);
    const std::vector<Float_Matrix> many = outputs(in);
    for (size_t i = 0; i < one.size(); ++i)
      EXPECT_TRUE(matrix_testing::same_bounds_and_bits(one[i], many[i]))
          << "output " << i << " threads " << threads;
  }
  omp_set_num_threads(omp_get_num_procs());
}

}  // namespace
