// Short clips of marker faces through the serial and the batch detector: both must give the
// same tracks, face for face and byte for byte, whatever the number of workers or threads.
#include <gtest/gtest.h>

#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "production/core/detection/threaded/pipeline_test_support.hpp"
#include "production/core/general/io/memory_io.hpp"

namespace {

using namespace pipeline_testing;

struct clip_t {
  const char* what;
  int frames;
  // Marker faces (window columns and rows) and the background grey of frame f.
  std::function<std::vector<std::pair<int, int>>(int f)> faces;
  std::function<float(int f)> background;
  std::vector<std::pair<int, std::vector<int>>> tracks;  // id, frames
};

boost::shared_ptr<Image> clip_frame(const clip_t& clip, int f) {
  Float_Matrix plane = landmark_testing::grey_plane(320, 240, clip.background(f));
  for (const auto& [ax, ay] : clip.faces(f)) draw_marker_face(plane, ax, ay, true);
  Byte_Matrix y, uv;
  y.allocate(0, 0, 320, 240);
  uv.allocate(0, 0, 320, 240);
  uv.fill(128);
  for (int r = 0; r < 240; ++r)
    for (int c = 0; c < 320; ++c) y(c, r) = static_cast<unsigned char>(plane(c, r) + 0.5f);
  Array_List<Byte_Matrix> planes(3);
  planes.append(y);
  planes.append(uv);
  planes.append(uv);
  return make_byte_image(planes, Image::YUV);
}

detector_configuration_t clip_config(int threads, bool tracking) {
  detector_configuration_t c = no_models(threads, tracking);
  c.detection_parameters = marker_parameters();
  c.landmark_parameters.enabled = true;
  c.automatic_landmarks = true;
  // Cutoff -5: marker faces (confidence 0.76) confirm within a few frames; shot cuts on.
  c.tracker_parameters = make_context_tracker_parameters(-5, 0, false, true, 1.0f);
  c.image_queue_size = 4;
  return c;
}

std::string data_bytes(const std::vector<Object>& faces) {
  Array<const Object*> list(static_cast<int>(faces.size()));
  for (std::size_t i = 0; i < faces.size(); ++i) list[static_cast<int>(i)] = &faces[i];
  Memory_Writer writer(true);
  Object::list_to_data_dictionary(list).write_dictionary(writer);
  return std::string(reinterpret_cast<const char*>(writer.data()), writer.size());
}

struct outcome_t {
  std::vector<std::pair<int, std::vector<int>>> tracks;
  std::vector<std::string> bytes;  // per track, or per frame untracked
};

outcome_t tracked(const std::vector<Track>& tracks) {
  outcome_t out;
  for (const Track& t : tracks) {
    std::vector<int> frames;
    for (const Object& o : t.objects) frames.push_back(o.tracked_object.frame_number);
    out.tracks.emplace_back(t.id, frames);
    out.bytes.push_back(data_bytes(t.objects));
  }
  return out;
}

outcome_t run_serial(const std::vector<boost::shared_ptr<Image>>& images, int threads,
                     bool tracking, Planted_Models& models) {
  Planted<Online_Face_Detector> d(clip_config(threads, tracking), models);
  outcome_t out;
  for (const auto& image : images) {
    const std::vector<Object> faces = d.detect(image);
    if (!tracking) out.bytes.push_back(data_bytes(faces));
  }
  if (!tracking) return out;
  d.finalize_tracks();
  return tracked(d.get_completed_tracks());
}

outcome_t run_batch(const std::vector<boost::shared_ptr<Image>>& images, int workers, bool tracking,
                    Planted_Models& models) {
  Planted<Offline_Face_Detector> d(clip_config(workers, tracking), models);
  for (const auto& image : images) d.add_image(image);
  outcome_t out;
  if (!tracking) {
    for (const std::vector<Object>& faces : d.get_all_frame_objects())
      out.bytes.push_back(data_bytes(faces));
    return out;
  }
  d.finalize_tracks();
  return tracked(d.get_completed_tracks());
}

std::vector<int> range(int first, int last) {
  std::vector<int> v;
  for (int f = first; f <= last; ++f) v.push_back(f);
  return v;
}

TEST(PipelineClips, SerialAndBatchDetectorsGiveTheSameTracks) {
  const auto grey = [](int) { return landmark_testing::kBackgroundGrey; };
  // Each clip is as long as its tracks need: a face confirmed within a few frames, a cut or a
  // gap with such a stretch on either side, and more frames than the most workers.
  const clip_t clips[] = {
      {"moving face",
       9,
       [](int f) {
         return std::vector<std::pair<int, int>>{{20 + 2 * f, 30}};
       },
       grey,
       {{0, range(0, 8)}}},
      {"cut at 5",
       10,
       [](int f) {
         return std::vector<std::pair<int, int>>{{20 + 2 * f, 30}};
       },
       [](int f) { return f < 5 ? 230.0f : 200.0f; },
       {{0, range(0, 4)}, {1, range(5, 9)}}},
      {"hidden in 4-6",
       11,
       [](int f) {
         std::vector<std::pair<int, int>> faces{{80, 20}};
         if (f < 4 || f > 6) faces.push_back({20 + f, 40});
         return faces;
       },
       grey,
       {{0, range(0, 10)}, {1, range(0, 10)}}},
  };
  Planted_Models models(8);
  // The detectors on more threads or workers give what one thread gives.
  const auto same_on_all = [&](const clip_t& clip,
                               const std::vector<boost::shared_ptr<Image>>& images, bool tracking,
                               const outcome_t& want) {
    const outcome_t four = run_serial(images, 4, tracking, models);
    EXPECT_EQ(four.tracks, want.tracks) << clip.what;
    EXPECT_EQ(four.bytes, want.bytes) << clip.what;
    for (int workers : {1, 2, 4, 8}) {
      const outcome_t batch = run_batch(images, workers, tracking, models);
      EXPECT_EQ(batch.tracks, want.tracks) << clip.what << ", " << workers << " workers";
      EXPECT_EQ(batch.bytes, want.bytes) << clip.what << ", " << workers << " workers";
    }
  };
  for (const clip_t& clip : clips) {
    std::vector<boost::shared_ptr<Image>> images;
    for (int f = 0; f < clip.frames; ++f) images.push_back(clip_frame(clip, f));
    const outcome_t want = run_serial(images, 1, true, models);
    EXPECT_EQ(want.tracks, clip.tracks) << clip.what;
    same_on_all(clip, images, true, want);
    const outcome_t untracked = run_serial(images, 1, false, models);
    ASSERT_EQ(untracked.bytes.size(), static_cast<std::size_t>(clip.frames));
    // Every frame's faces were found.
    for (int f = 0; f < clip.frames; ++f) {
      const std::vector<Object> none;
      EXPECT_NE(untracked.bytes[static_cast<std::size_t>(f)], data_bytes(none)) << f;
    }
    // Untracked, a frame's faces do not hang on the frames before it: the last clip's frames,
    // of one face and of two, show the detectors agree frame by frame.
    if (&clip == &clips[std::size(clips) - 1]) same_on_all(clip, images, false, untracked);
  }
}

// The serial detector finds the landmarks of an image's faces side by side, one landmark detector
// per thread: the faces must come out as one thread gives them, whatever the thread count.
TEST(PipelineClips, ManyFacesOfOneImageAsOnOneThread) {
  const clip_t grid{"six faces",
                    1,
                    [](int) {
                      return std::vector<std::pair<int, int>>{{10, 10}, {40, 10}, {70, 10},
                                                              {10, 45}, {40, 45}, {70, 45}};
                    },
                    [](int) { return landmark_testing::kBackgroundGrey; },
                    {}};
  const std::vector<boost::shared_ptr<Image>> images{clip_frame(grid, 0)};
  Planted_Models models(8);
  Planted<Online_Face_Detector> one(clip_config(1, false), models);
  const std::vector<Object> faces = one.detect(images[0]);
  ASSERT_EQ(faces.size(), 6u);
  for (const Object& face : faces) EXPECT_GE(face.landmarks.count(), 3);
  const outcome_t want = run_serial(images, 1, false, models);
  for (int threads : {2, 3, 4, 8}) {
    EXPECT_EQ(run_serial(images, threads, false, models).bytes, want.bytes) << threads;
  }
}

}  // namespace
