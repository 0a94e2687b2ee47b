// Shrinking a picture by area interpolation while its rows are still arriving.
//
// cv::resize with INTER_AREA needs the whole picture, and a 12-megapixel photo is 36 MB of
// pixels on top of whatever the thumbnail costs.  area_shrink takes the decoder's rows one at
// a time, top first, keeps only the band of rows the current output line needs, and gives
// the very bytes cv::resize(edited, out, target, 0, 0, INTER_AREA) gives, where `edited` is
// the picture after quarter turns and mirrors (`placement`).  Bit for bit means: the same
// weights, computed the same way, summed in the same order in single precision, the same
// rounding, and integer sums where OpenCV takes its integer-factor path.
#pragma once

#include <memory>
#include <opencv2/core.hpp>
#include <vector>

namespace icache::detail {

// Where the edited picture takes its pixels from: edited (x, y) is source
// (x0 + xx·x + xy·y, y0 + yx·x + yy·y), with each of xx … yy 0, 1 or −1 and one of xx, xy
// and one of yx, yy non-zero (a quarter-turn and mirror placement).
struct placement {
  int x0 = 0, xx = 1, xy = 0;
  int y0 = 0, yx = 0, yy = 1;
  bool transposed() const { return xx == 0; }
};

class area_shrink {
 public:
  // Null when cv::resize would not shrink `source` placed by `p` to `target` by area alone
  // (a side grows or keeps its length), or when its integer sums could overflow: the caller
  // then resizes the whole picture.  Channels: 1 to 4.
  static std::unique_ptr<area_shrink> make(cv::Size source, int channels, const placement& p,
                                           cv::Size target);
  virtual ~area_shrink() = default;

  // The next source row (source width × channels bytes).  Rows come top first, each once.
  virtual void add_row(const unsigned char* row) = 0;
  // The shrunk picture, once every source row has been added.
  cv::Mat result() const { return out_; }

 protected:
  explicit area_shrink(cv::Mat out) : out_(std::move(out)) {}
  cv::Mat out_;
};

}  // namespace icache::detail
