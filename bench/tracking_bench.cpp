// Tracking's per-frame association: n open tracks against n candidate detections, faces spread
// over a 1920 x 1080 frame and moved a few pixels between frames, with the tracker's gates
// (min overlap 0.3, log-scale 4, yaw 60, weighted by confidence):
//  - match_tracks_to_candidates: overlap costs (polygon::convex_polygon_intersection behind a
//    bounding-box test) and assignment_solver;
//  - the peer: the same cost rule over intersection over union from
//    boost::geometry::intersection and area (outlines converted and their areas computed once,
//    outside the timing), then the same solver and the same undoing of gated pairs.
// Shot-boundary scoring of 1920 x 1080 YUV frames (Histogram_Shot_Boundary::update, two frames
// alternating) beside cv::calcHist per cell and channel (10 bins over [0, 260)) plus the same
// sum of absolute differences.
// One 1080p frame of a tracker following 10 confirmed faces that keep 5 images each, split
// into shot-boundary scoring (pre_process), association (track_objects without images) and the
// whole step with images (track_objects).
// Face images of 10 faces of a 1080p YUV frame: Lattice_Track::face_chip plus the JPEG
// (quality 85), beside the same boxes cut from the frame, halved with cv::pyrDown while the zoom
// asks for halvings (the antialiasing the chip makes too, as template extraction's peer does),
// then cv::warpAffine to the same size plus cv::imencode; and the chips alone beside the boxes
// halved and turned alone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <boost/geometry.hpp>
#include <cmath>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <random>
#include <vector>

#include "production/core/detection/polygon.hpp"
#include "production/core/tracking/overlap_matching.hpp"
#include "production/core/tracking/shot_boundary.hpp"
#include "production/core/tracking/tracker.hpp"
#include "production/core/tracking/tracking_test_support.hpp"
#include "production/core/types/assignment_solver.hpp"

namespace {

namespace bg = boost::geometry;
using BoostPolygon = tracking_testing::boost_polygon<float>;

constexpr float kMinOverlap = 0.3f;
constexpr float kMaxLogScaleDifference = 4.0f;
constexpr float kMaxYawDifference = 60.0f;
constexpr float kConfidenceOffset = 1.0f;

struct scene_t {
  std::vector<object_match_t> tracks, candidates;
};

// n faces and, for each, the same face one frame later, in shuffled order.
scene_t scene(int n) {
  std::mt19937 random(53);
  std::uniform_real_distribution<float> x(60.0f, 1860.0f), y(60.0f, 1020.0f), scale(1.0f, 3.0f),
      roll(-15.0f, 15.0f), yaw(-40.0f, 40.0f), confidence(0.5f, 3.0f), step(-4.0f, 4.0f);
  std::vector<Object> before, after;
  for (int i = 0; i < n; ++i) {
    const float fx = x(random), fy = y(random), s = scale(random), r = roll(random),
                w = yaw(random), c = confidence(random);
    before.push_back(tracking_testing::face(fx, fy, s, c, w, r));
    after.push_back(tracking_testing::face(fx + step(random), fy + step(random), s * 1.02f, c,
                                           w + step(random), r));
  }
  std::shuffle(after.begin(), after.end(), random);
  association_parameters_t p;
  p.confidence_offset = kConfidenceOffset;
  scene_t out{make_candidate_matches(before, p), make_candidate_matches(after, p)};
  for (auto* list : {&out.tracks, &out.candidates})
    for (object_match_t& m : *list) polygon::sort_vertices_by_angle(m.boundary);
  return out;
}

void BM_MatchTracksToCandidates(benchmark::State& state) {
  scene_t s = scene(static_cast<int>(state.range(0)));
  std::vector<int> track_match, candidate_match;
  for (auto _ : state) {
    match_tracks_to_candidates(s.tracks, s.candidates, track_match, candidate_match, kMinOverlap,
                               true, kMaxLogScaleDifference, kMaxYawDifference);
    benchmark::DoNotOptimize(track_match.data());
  }
  int matched = 0;
  for (int j : track_match) matched += j >= 0;
  state.counters["matched"] = matched;
}
BENCHMARK(BM_MatchTracksToCandidates)->Arg(10)->Arg(50)->Arg(200)->Unit(benchmark::kMicrosecond);

void BM_BoostGeometryCostsSameSolver(benchmark::State& state) {
  const scene_t s = scene(static_cast<int>(state.range(0)));
  const int n = static_cast<int>(s.tracks.size());
  std::vector<BoostPolygon> rows, columns;
  std::vector<float> row_areas, column_areas;
  for (const object_match_t& m : s.tracks) {
    rows.push_back(tracking_testing::to_boost<float>(m.boundary));
    row_areas.push_back(static_cast<float>(bg::area(rows.back())));
  }
  for (const object_match_t& m : s.candidates) {
    columns.push_back(tracking_testing::to_boost<float>(m.boundary));
    column_areas.push_back(static_cast<float>(bg::area(columns.back())));
  }
  std::vector<int> track_match(n), candidate_match(n);
  std::vector<BoostPolygon> common;
  for (auto _ : state) {
    Full_Matrix costs;
    costs.values.allocate(0, 0, n, n);
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < n; ++j) {
        const object_match_t& r = s.tracks[i];
        const object_match_t& c = s.candidates[j];
        float cost = 1.0f;
        if (std::fabs(c.log_scale - r.log_scale) < kMaxLogScaleDifference) {
          common.clear();
          bg::intersection(rows[i], columns[j], common);
          float inter = 0.0f;
          for (const BoostPolygon& p : common) inter += static_cast<float>(bg::area(p));
          float ratio = inter < 0.00001f ? 0.0f : inter / (row_areas[i] - inter + column_areas[j]);
          if (ratio < 0.0f) ratio = 0.0f;
          const float root = std::sqrt(ratio);
          if (root >= kMinOverlap && std::fabs(c.yaw - r.yaw) <= kMaxYawDifference) {
            cost = -root;
            if (r.confidence > 0.0f && c.confidence > 0.0f)
              cost *= std::sqrt(r.confidence * c.confidence);
          }
        }
        costs.set(i, j, cost);
      }
    }
    assignment_solver(costs, Array<int>(track_match.data(), n),
                      Array<int>(candidate_match.data(), n), false);
    for (int i = 0; i < n; ++i)
      if (assignment_cost(costs, i, track_match[i], false) > 0.5f) track_match[i] = -1;
    for (int j = 0; j < n; ++j)
      if (assignment_cost(costs, candidate_match[j], j, false) > 0.5f) candidate_match[j] = -1;
    benchmark::DoNotOptimize(track_match.data());
  }
  int matched = 0;
  for (int j : track_match) matched += j >= 0;
  state.counters["matched"] = matched;
}
BENCHMARK(BM_BoostGeometryCostsSameSolver)
    ->Arg(10)
    ->Arg(50)
    ->Arg(200)
    ->Unit(benchmark::kMicrosecond);

constexpr int kFrameWidth = 1920;
constexpr int kFrameHeight = 1080;

// Two noisy YUV frames of different brightness.
std::array<Array_List<Byte_Matrix>, 2> frame_planes() {
  std::mt19937 random(203);
  std::array<Array_List<Byte_Matrix>, 2> frames;
  for (int f = 0; f < 2; ++f) {
    std::uniform_int_distribution<int> value(f * 60, 150 + f * 100);
    for (int c = 0; c < 3; ++c) {
      Byte_Matrix plane;
      plane.allocate(0, 0, kFrameWidth, kFrameHeight);
      for (int y = 0; y < kFrameHeight; ++y)
        for (int x = 0; x < kFrameWidth; ++x)
          plane(x, y) = static_cast<unsigned char>(value(random));
      frames[f].append(plane);
    }
  }
  return frames;
}

void BM_ShotBoundaryScore(benchmark::State& state) {
  const auto planes = frame_planes();
  const boost::shared_ptr<Image> frames[2] = {make_byte_image(planes[0], Image::YUV),
                                              make_byte_image(planes[1], Image::YUV)};
  Histogram_Shot_Boundary detector(Image::YUV, 15, 6.0f);
  int k = 0;
  for (auto _ : state) benchmark::DoNotOptimize(detector.update(frames[k++ % 2], true));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ShotBoundaryScore)->Unit(benchmark::kMillisecond);

void BM_OpenCvCalcHistSameSums(benchmark::State& state) {
  const auto planes = frame_planes();
  std::array<std::array<cv::Mat, 3>, 2> mats;
  for (int f = 0; f < 2; ++f)
    for (int c = 0; c < 3; ++c)
      mats[f][c] =
          cv::Mat(kFrameHeight, kFrameWidth, CV_8UC1, planes[f][c].origin(), planes[f][c].stride());
  const int bins = 10;
  const float range[] = {0.0f, 260.0f};
  const float* ranges[] = {range};
  const int ch = kFrameHeight / 2, cw = kFrameWidth / 2;
  std::vector<float> previous(3 * 4 * bins, 0.0f), current(previous.size());
  cv::Mat hist;
  int k = 0;
  for (auto _ : state) {
    const auto& frame = mats[k++ % 2];
    for (int c = 0; c < 3; ++c)
      for (int cell = 0; cell < 4; ++cell) {
        const int i = cell / 2, j = cell % 2;
        cv::Mat roi = frame[c](
            cv::Rect(j * cw, i * ch, j ? kFrameWidth - cw : cw, i ? kFrameHeight - ch : ch));
        cv::calcHist(&roi, 1, nullptr, cv::Mat(), hist, 1, &bins, ranges);
        for (int b = 0; b < bins; ++b) current[(c * 4 + cell) * bins + b] = hist.at<float>(b);
      }
    float sum = 0.0f;
    for (std::size_t b = 0; b < current.size(); ++b) sum += std::fabs(current[b] - previous[b]);
    previous.swap(current);
    benchmark::DoNotOptimize(sum / 30.0f);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OpenCvCalcHistSameSums)->Unit(benchmark::kMillisecond);

// Ten faces of scale 3 spread over the frame, each moving 3 px a frame.
std::vector<Object> ten_faces(int frame) {
  std::vector<Object> faces;
  for (int k = 0; k < 10; ++k) {
    const float x = 150.0f + 170.0f * k + 3.0f * (frame % 40);
    const float y = 300.0f + 400.0f * (k % 2);
    faces.push_back(tracking_testing::face(x, y, 3.0f, 2.0f + 0.05f * (frame % 7), 5.0f, 3.0f));
  }
  return faces;
}

enum class Part { kScoring, kAssociation, kWhole };

void BM_TrackerFrame(benchmark::State& state) {
  const Part part = static_cast<Part>(state.range(0));
  const auto planes = frame_planes();
  const boost::shared_ptr<Image> images[2] = {make_byte_image(planes[0], Image::YUV),
                                              make_byte_image(planes[1], Image::YUV)};
  const bool images_on = part == Part::kWhole;
  Tracker tracker(make_context_tracker_parameters(0, images_on ? 5 : 0, false, true, 1.0f));
  int number = 0;
  const auto step = [&](bool timed_part_only) {
    tracker_frame_t frame;
    frame.frame_number = number;
    frame.image = images[number % 2];
    frame.objects = ten_faces(number);
    ++number;
    if (timed_part_only && part == Part::kScoring) {
      tracker.pre_process(frame);
      return;
    }
    tracker.pre_process(frame);
    tracker.track_objects(frame);
  };
  for (int f = 0; f < 20; ++f) step(false);  // confirmed, with 5 images each
  for (auto _ : state) step(true);
  state.SetLabel(part == Part::kScoring       ? "scoring"
                 : part == Part::kAssociation ? "association (+ scoring)"
                                              : "whole step with 5 images");
}
BENCHMARK(BM_TrackerFrame)
    ->Arg(static_cast<int>(Part::kScoring))
    ->Arg(static_cast<int>(Part::kAssociation))
    ->Arg(static_cast<int>(Part::kWhole))
    ->Unit(benchmark::kMillisecond);

// A lattice holding one track per face of a 1080p frame.
struct chip_scene_t {
  chip_scene_t() : image(make_byte_image(frame_planes()[0], Image::YUV)) {
    tracker_parameters_t p = make_context_tracker_parameters(0, 5, false, false, 1.0f);
    p.association.extended_motion = false;
    lattice.begin_frame(0);
    for (const Object& face : ten_faces(0)) lattice.start_track(face, p);
  }
  boost::shared_ptr<Image> image;
  Lattice lattice;
};

chip_scene_t& chip_scene() {
  static chip_scene_t scene;
  return scene;
}

void BM_FaceImagesChipAndJpeg(benchmark::State& state) {
  chip_scene_t& s = chip_scene();
  for (auto _ : state)
    for (const Lattice_Track& track : s.lattice.tracks)
      benchmark::DoNotOptimize(compress_crop(track.face_chip(s.image)).bytes().size());
  state.SetItemsProcessed(state.iterations() * 10);
}
BENCHMARK(BM_FaceImagesChipAndJpeg)->Unit(benchmark::kMicrosecond);

// The peer's chip of one track: the same box cut, halved with pyrDown while the zoom asks, and
// turned by warpAffine.
cv::Mat opencv_chip(const cv::Mat& frame, const Lattice_Track& track) {
  // The same box: 32 x 40 times the scale, grown by 10 %, turned upright, 64 px high.
  const Tracked_Object& t = track.objects.back()->object.tracked_object;
  const float box_height = 40.0f * t.scale_factor * 1.1f;
  const float zoom = 64.0f / box_height;
  const int width = static_cast<int>(std::lround(32.0f * t.scale_factor * 1.1f * zoom));
  // The region the turned box can reach, then one pyrDown per halving.
  const float reach = 0.5f * std::hypot(width / zoom, 64.0f / zoom) + 2.0f;
  const cv::Rect roi = cv::Rect(static_cast<int>(t.x - reach), static_cast<int>(t.y - reach),
                                static_cast<int>(2 * reach) + 1, static_cast<int>(2 * reach) + 1) &
                       cv::Rect(0, 0, frame.cols, frame.rows);
  cv::Mat region = frame(roi);
  cv::Point2f centre(t.x - static_cast<float>(roi.x), t.y - static_cast<float>(roi.y));
  float scale = zoom;
  while (scale < 0.5f) {
    cv::Mat halved;
    cv::pyrDown(region, halved);
    region = halved;
    scale *= 2.0f, centre.x /= 2.0f, centre.y /= 2.0f;
  }
  cv::Mat m = cv::getRotationMatrix2D(centre, t.roll, scale);
  m.at<double>(0, 2) += width / 2.0 - centre.x;
  m.at<double>(1, 2) += 32.0 - centre.y;
  cv::Mat chip;
  cv::warpAffine(region, chip, m, cv::Size(width, 64), cv::INTER_LINEAR, cv::BORDER_CONSTANT,
                 cv::Scalar(127, 127, 127));
  return chip;
}

// The frame as one interleaved three-channel picture, as OpenCV keeps it.
cv::Mat opencv_frame(const chip_scene_t& s) {
  const Array_List<Byte_Matrix> planes = s.image->get_byte_channels(Image::YUV);
  std::vector<cv::Mat> channels;
  for (int c = 0; c < 3; ++c)
    channels.emplace_back(kFrameHeight, kFrameWidth, CV_8UC1, planes[c].origin(),
                          planes[c].stride());
  cv::Mat frame;
  cv::merge(channels, frame);
  return frame;
}

void BM_OpenCvWarpAffineImencode(benchmark::State& state) {
  chip_scene_t& s = chip_scene();
  const cv::Mat frame = opencv_frame(s);
  const std::vector<int> quality = {cv::IMWRITE_JPEG_QUALITY, 85};
  std::vector<unsigned char> jpeg;
  for (auto _ : state) {
    for (const Lattice_Track& track : s.lattice.tracks) {
      cv::imencode(".jpg", opencv_chip(frame, track), jpeg, quality);
      benchmark::DoNotOptimize(jpeg.size());
    }
  }
  state.SetItemsProcessed(state.iterations() * 10);
}
BENCHMARK(BM_OpenCvWarpAffineImencode)->Unit(benchmark::kMicrosecond);

// The chips alone, without the JPEG.
void BM_FaceChips(benchmark::State& state) {
  chip_scene_t& s = chip_scene();
  for (auto _ : state)
    for (const Lattice_Track& track : s.lattice.tracks)
      benchmark::DoNotOptimize(track.face_chip(s.image)->width());
  state.SetItemsProcessed(state.iterations() * 10);
}
BENCHMARK(BM_FaceChips)->Unit(benchmark::kMicrosecond);

void BM_OpenCvPyrDownWarpAffine(benchmark::State& state) {
  chip_scene_t& s = chip_scene();
  const cv::Mat frame = opencv_frame(s);
  for (auto _ : state)
    for (const Lattice_Track& track : s.lattice.tracks)
      benchmark::DoNotOptimize(opencv_chip(frame, track).data);
  state.SetItemsProcessed(state.iterations() * 10);
}
BENCHMARK(BM_OpenCvPyrDownWarpAffine)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
