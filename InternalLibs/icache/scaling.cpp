// Scaling to a size request and to a fixed size.

#include <opencv2/imgproc.hpp>
#include <optional>
#include <stdexcept>

#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "icache/edit_list.hpp"
#include "icache/fit_plan.hpp"
#include "icache/image.hpp"
#include "icache/manipulations.hpp"

namespace {

namespace msg = icache::msg;
using icache::detail::round_even;

// A member of the requested size: absent when missing or null, else an integer
// (json::bad_get otherwise) that must be positive.
std::optional<double> member(const json::value& spec, const char* key) {
  const json::value& v = spec.member_or_null(key);
  if (v.is_null()) return std::nullopt;
  const std::int64_t n = v.get_integer();
  if (n <= 0 || n > static_cast<std::int64_t>(kMaxImagePixels))
    throw std::runtime_error(msg::kImageProcessingFailed);
  return static_cast<double>(n);
}

// Signs are tested before the casts, as a negative side would turn into a huge unsigned one. Zero
// scale factors make cv::resize derive them from the output size.
cv::Mat resized(const cv::Mat& image, int width, int height) {
  if (width <= 0 || height <= 0 ||
      static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > kMaxImagePixels)
    throw std::runtime_error(msg::kImageProcessingFailed);
  cv::Mat out = make_iplimage(image.channels(), width, height);
  cv::resize(image, out, out.size(), 0, 0, cv::INTER_AREA);
  return out;
}

}  // namespace

namespace icache::detail {

// Works in doubles and rounds once at the end. For a 4000x3000 photo and a 1000x1000 box, the
// height decides: w becomes 4000 * 1000 / 3000 = 1333.3, scaled is 1333x1000, crop_w is 333 and
// crop_h is 0.
fit_plan plan_fit(const json::value& spec, cv::Size size) {
  const std::optional<double> W = member(spec, "Width"), H = member(spec, "Height");
  const std::optional<double> MW = member(spec, "MaxWidth"), MH = member(spec, "MaxHeight");
  double w = size.width, h = size.height;
  const auto apply_mw = [&] {
    // The height has to be computed first, from the old width: 1600x1200 with MaxWidth 800 gives h
    // = 1200 * 800 / 1600 = 600, then w = 800.
    if (MW && w > *MW) h = h * *MW / w, w = *MW;
  };
  const auto apply_mh = [&] {
    if (MH && h > *MH) w = w * *MH / h, h = *MH;
  };
  // Compares W / w with H / h by cross-multiplying and takes the larger factor, so that both sides
  // reach the box. MaxWidth and MaxHeight are not consulted here.
  if (W && H) {
    // Cover the W × H box; the middle is cut out below.
    if (*W * h > *H * w)
      h = h * *W / w, w = *W;
    else
      w = w * *H / h, h = *H;
  } else if (W) {
    // A single side may also enlarge the photo. The limit on the other side comes afterwards and
    // may bring the width below W again.
    if (*W != w) h = h * *W / w, w = *W;
    apply_mh();
  } else if (H) {
    if (*H != h) w = w * *H / h, h = *H;
    apply_mw();
  } else {
    // Each limit can only shrink, so the second cannot undo the first: 4000x3000 with limits 2000
    // and 1000 goes to 2000x1500, then to 1333x1000.
    apply_mw();
    apply_mh();
  }

  fit_plan plan;
  // A very long, thin photo must not round to no pixels at all.
  plan.scaled = {std::max(1, static_cast<int>(round_even(w))),
                 std::max(1, static_cast<int>(round_even(h)))};
  const int tw = plan.scaled.width, th = plan.scaled.height;
  plan.crop_w = W && tw > *W ? tw - static_cast<int>(*W) : 0;
  plan.crop_h = H && th > *H ? th - static_cast<int>(*H) : 0;
  // At least one side was set to exactly its requested length, so only the other can stick out.
  TD_ASSERT(plan.crop_w == 0 || plan.crop_h == 0);
  return plan;
}

void log_scaling(cv::Size from, cv::Size to) {
  TD_LOG(applog::DEBUG) << "icache: scaling"
                        << " from " << from.width << "x" << from.height << " to " << to.width
                        << "x" << to.height << " Alg " << 3;
}

cv::Mat cropped(const cv::Mat& scaled, const fit_plan& plan) {
  const int tw = plan.scaled.width, th = plan.scaled.height;
  TD_LOG(applog::DEBUG) << "icache: cropping to " << (tw - plan.crop_w) << "x"
                        << (th - plan.crop_h);
  // An odd excess takes its extra pixel from the right or bottom: with crop_w 333 the cut starts
  // at 166 and leaves 167 behind it. The clone gives the result its own pixels instead of a view
  // that keeps the larger picture alive.
  return scaled(cv::Rect(plan.crop_w / 2, plan.crop_h / 2, tw - plan.crop_w, th - plan.crop_h))
      .clone();
}

}  // namespace icache::detail

namespace image_transformation {

void scale_to_fit(XMPImage& image, const json::value& spec) { scale_to_fit(image, spec, {}); }

void scale_to_fit(XMPImage& image, const json::value& spec, const cv::Mat& shrunk) {
  using namespace icache::detail;
  const fit_plan plan = plan_fit(spec, image.image.size());
  std::optional<cv::Mat> result;
  if (plan.scaled != image.image.size()) {
    log_scaling(image.image.size(), plan.scaled);
    // A ready-made picture is used only if its size and type match the plan; otherwise the photo
    // is resized here. When no crop follows, the image then shares its pixels with shrunk.
    if (!shrunk.empty() && shrunk.size() == plan.scaled && shrunk.type() == image.image.type())
      result = shrunk;
    else
      result = resized(image.image, plan.scaled.width, plan.scaled.height);
  }
  // Cropping can happen without scaling: a 1200x1000 photo for a 1000x1000 box keeps its scale and
  // loses 200 columns.
  if (plan.crops()) result = cropped(result ? *result : image.image, plan);
  if (result) image.image = *result;
}

// The size before cropping, which is the one a shrunk picture must have to be accepted by
// scale_to_fit.
cv::Size fitted_size(const json::value& spec, cv::Size size) {
  return icache::detail::plan_fit(spec, size).scaled;
}

}  // namespace image_transformation

namespace Image {

// Stretches to exactly the given size without keeping the proportions.
void scale_image(XMPImage& image, int width, int height) {
  if (image.image.cols == width && image.image.rows == height) {
    TD_LOG(applog::DEBUG) << "Image::scale_image image is " << width << "x" << height;
    return;
  }
  TD_LOG(applog::DEBUG) << "Image::scale_image scaling"
                        << " from " << image.image.cols << "x" << image.image.rows << " to "
                        << width << "x" << height;
  image.image = resized(image.image, width, height);
}

}  // namespace Image
