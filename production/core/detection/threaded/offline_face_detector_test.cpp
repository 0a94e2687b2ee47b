/*
 * Drives the batch detector, mostly with scripted detection in place of models, so a test decides
 * when a frame's detection ends and how many faces it gives. Images go in through add_image,
 * worker threads run the script, and the results callback notes frame, face count and thread in a
 * Calls object for the test to compare. Latches hold chosen frames inside the script to force one
 * interleaving, and spin_until waits for a state the detector reports before the next step. Calls
 * and the latches are declared ahead of the detector because its workers use them until it is
 * destroyed.
 */
#include "production/core/detection/threaded/offline_face_detector.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <random>
#include <string>
#include <thread>

#include "production/core/detection/threaded/pipeline_test_support.hpp"
#include "production/core/general/exception_test_support.hpp"
#include "production/core/tracking/tracking_test_support.hpp"

namespace {

using namespace pipeline_testing;
using exception_testing::raised;

using Scripted_Offline = Scripted<Offline_Face_Detector>;

// Yields until pred holds; the state it waits for is made by another thread, never by time.
template <typename Pred>
void spin_until(Pred pred) {
  while (!pred()) std::this_thread::yield();
}

// `count` faces for frame f, told apart by their x.
std::vector<Object> faces_of(int frame, int count) {
  std::vector<Object> faces;
  // Faces stand 60 apart in x and the frame number shifts y: face 1 of frame 2 is at x 100, y 102,
  // so a face can be traced back to its frame.
  for (int i = 0; i < count; ++i)
    faces.push_back(tracking_testing::face(40.0f + 60.0f * i, 100.0f + frame, 2, 2));
  return faces;
}

// What the results callback saw, in call order.
struct Calls {
  struct call_t {
    int frame;
    std::size_t faces;
    std::thread::id thread;
  };
  // Guards calls, since worker threads append while the test thread reads.
  std::mutex mutex;
  std::vector<call_t> calls;
  // Frames are numbered from 0, so -1 makes no call fail.
  int fail_at = -1;
  std::function<void()> inside;  // run inside each call

  static int record(int frame, boost::shared_ptr<Image>, std::vector<Object>* faces, void* data) {
    Calls& self = *static_cast<Calls*>(data);
    // Runs before the lock is taken: the mutex is not recursive, so a hook calling frames() or
    // count() under it would lock it twice.
    if (self.inside) self.inside();
    std::lock_guard<std::mutex> lock(self.mutex);
    self.calls.push_back({frame, faces->size(), std::this_thread::get_id()});
    // The call is noted before the non-zero return, which the detector turns into
    // ERR_CALLBACK_ERROR, so a refused frame still shows up in frames().
    return frame == self.fail_at ? 1 : 0;
  }
  std::vector<int> frames() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<int> out;
    for (const call_t& c : calls) out.push_back(c.frame);
    return out;
  }
  std::size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return calls.size();
  }
};

detector_configuration_t with_callback(detector_configuration_t c, Calls& calls, int queue = 8) {
  c.results_callback = &Calls::record;
  c.results_callback_data = &calls;
  c.image_queue_size = queue;
  return c;
}

// up_to(3) gives 0, 1, 2: the callback order of a run in which no frame is lost, doubled or
// swapped.
std::vector<int> up_to(int n) {
  std::vector<int> v;
  for (int i = 0; i < n; ++i) v.push_back(i);
  return v;
}

TEST(OfflineFaceDetector, FramesFinishingOutOfOrderAreTrackedInOrder) {
  Calls calls;
  std::latch go0(1), go1(1);
  // Three workers take one frame apiece, and the latches make detection end in the order 2, 0, 1.
  Scripted_Offline d(with_callback(no_models(3, true), calls), [&](int, int frame) {
    if (frame == 0) go0.wait();
    if (frame == 1) go1.wait();
    return faces_of(frame, 1);
  });
  for (int f = 0; f < 3; ++f) d.add_image(d.image(f, 320, 240));
  spin_until([&] { return d.pending_frames() == 1; });  // frame 2 waits for 0 and 1
  // Nothing is reported while frame 0 is missing, though frame 2 is already detected.
  EXPECT_EQ(calls.count(), 0u);
  go0.count_down();
  spin_until([&] { return calls.count() == 1; });  // frame 0 tracked on arrival
  EXPECT_EQ(d.pending_frames(), 1);
  go1.count_down();
  spin_until([&] { return calls.count() == 3; });
  EXPECT_EQ(calls.frames(), (std::vector<int>{0, 1, 2}));
  // Frames 0 and 1 were held at the same time, so two different workers had them.
  EXPECT_NE(calls.calls[0].thread, calls.calls[1].thread);
  EXPECT_EQ(calls.calls[1].thread, calls.calls[2].thread);  // frame 1's worker tracked 2
  EXPECT_EQ(d.pending_frames(), 0);
  // -2 is neither a frame number nor the -1 given before the first frame, so a value left
  // unwritten would show.
  int latest = -2;
  const std::vector<Object> faces = d.get_latest_frame_results(latest);
  EXPECT_EQ(latest, 2);
  ASSERT_EQ(faces.size(), 1u);
  EXPECT_EQ(faces[0].detection.y, 102.0f);
  d.finalize_tracks();
}

TEST(OfflineFaceDetector, AFullQueueHoldsTheProducerBackAndCollectionRenumbers) {
  Calls calls;
  std::latch started(1), go(1);
  Scripted_Offline d(with_callback(no_models(1), calls, 2), [&](int, int frame) {
    if (frame == 0) {
      started.count_down();
      go.wait();
    }
    return faces_of(frame, frame);  // frame 0 has no faces
  });
  EXPECT_TRUE(d.get_all_frame_objects().empty());  // before any image: the runner starts here
  d.add_image(d.image(0));
  // Waits until the worker has taken frame 0 off the queue; otherwise that frame could still fill
  // it and block the next add_image.
  started.wait();
  d.add_image(d.image(1));  // queued: the ring of 2 slots is now full
  // One waiting image fills a queue configured with size 2; the image being detected is not
  // counted here.
  EXPECT_EQ(d.queued_images(), 1);
  std::thread third([&] { d.add_image(d.image(2)); });
  // The blocked call has to be seen waiting before go opens, or the third image could find a free
  // slot and the wait would go untested.
  spin_until([&] { return d.waiting_producers() == 1; });
  // An image gets its number when it gets a slot, so the blocked one is not counted yet.
  EXPECT_EQ(d.frame_count(), 2);
  go.count_down();  // the worker takes frame 1, which frees the slot
  third.join();
  EXPECT_EQ(d.waiting_producers(), 0);
  // Waits for the three frames, hands them over and starts the numbering at 0 again, as the checks
  // after the loop confirm.
  const std::vector<std::vector<Object>> frames = d.get_all_frame_objects();
  ASSERT_EQ(frames.size(), 3u);
  for (int f = 0; f < 3; ++f) EXPECT_EQ(frames[f].size(), static_cast<std::size_t>(f));
  EXPECT_EQ(d.frame_count(), 0);
  EXPECT_TRUE(d.get_all_frame_objects().empty());

  d.add_image(d.image(2));  // numbered 0 again
  const std::vector<std::vector<Object>> again = d.get_all_frame_objects();
  ASSERT_EQ(again.size(), 1u);
  // The script's frame argument comes from the image, here 2 and so 2 faces, while the callback
  // gets the detector's own number, 0.
  EXPECT_EQ(again[0].size(), 2u);
  EXPECT_EQ(calls.frames(), (std::vector<int>{0, 1, 2, 0}));
}

TEST(OfflineFaceDetector, RefusedCallsAndTrackingBeforeAnyFrame) {
  struct refused_t {
    bool tracking;
    const char* function;
    int line;
    std::function<void(Offline_Face_Detector&)> call;
  };
  int number = 0;
  // With tracking the per-frame objects are refused; without it the two queries on the tracker
  // are. The line is the number the message must carry after the file name.
  const refused_t cases[] = {
      {true, "Offline_Face_Detector::get_all_frame_objects", 208,
       [](Offline_Face_Detector& d) { d.get_all_frame_objects(); }},
      {false, "Offline_Face_Detector::get_completed_tracks", 229,
       [](Offline_Face_Detector& d) { d.get_completed_tracks(); }},
      {false, "Offline_Face_Detector::get_latest_frame_results", 237,
       [&](Offline_Face_Detector& d) { d.get_latest_frame_results(number); }},
  };
  for (const refused_t& c : cases) {
    Offline_Face_Detector d(no_models(2, c.tracking));
    const Exception e = raised([&] { c.call(d); });
    EXPECT_EQ(e.code(), ERR_UNSUPPORTED_USE);
    const std::string text = e.what();
    EXPECT_NE(text.find(std::string(c.function) + "() at "), std::string::npos) << text;
    EXPECT_NE(text.find("offline_face_detector.cpp:" + std::to_string(c.line)), std::string::npos)
        << text;
  }

  Calls calls;
  Scripted_Offline d(with_callback(no_models(2, true), calls),
                     [](int, int frame) { return faces_of(frame, 1); });
  // The 7 must be overwritten: with no frame tracked yet, the number comes back as -1.
  int latest = 7;
  EXPECT_TRUE(d.get_latest_frame_results(latest).empty());
  EXPECT_EQ(latest, -1);
  d.finalize_tracks();  // nothing queued: returns
  d.add_image(d.image(0, 320, 240));
  // The first image fixes the size at 320 by 240. The check comes before a number is given, so the
  // 321 wide image leaves frame_count at 1.
  EXPECT_EQ(raised([&] { d.add_image(d.image(1, 321, 240)); }).code(),
            ERR_INCONSISTENT_IMAGE_DIMENSIONS);
  EXPECT_EQ(d.frame_count(), 1);
  d.add_image(d.image(1, 320, 240));  // gets the refused image's number
  d.finalize_tracks();
  EXPECT_EQ(calls.frames(), (std::vector<int>{0, 1}));
  d.get_latest_frame_results(latest);
  EXPECT_EQ(latest, 1);
}

TEST(OfflineFaceDetector, DestructionDropsQueuedImagesAndEndsTheRunningJob) {
  for (const bool tracking : {false, true}) {
    Calls calls;
    std::latch started(1), go(1);
    std::atomic<int> detected{0};
    // The test keeps a reference to each image, so a use count of 1 at the end means the detector
    // has let go of its own, for queued and running images alike.
    std::vector<boost::shared_ptr<Image>> images;
    auto d = std::make_unique<Scripted_Offline>(with_callback(no_models(1, tracking), calls),
                                                [&](int, int frame) {
                                                  ++detected;
                                                  if (frame == 0) {
                                                    started.count_down();
                                                    go.wait();
                                                  }
                                                  return faces_of(frame, 1);
                                                });
    // Five images fit without blocking: one is with the worker and four wait in a queue of size 8.
    for (int f = 0; f < 5; ++f) images.push_back(d->image(f, 320, 240));
    for (const auto& image : images) d->add_image(image);
    started.wait();
    EXPECT_EQ(d->queued_images(), 4);
    // reset() clears the unique_ptr before it runs the destructor, so the detector is watched
    // through a raw pointer. It stays valid during the spin because the destructor cannot finish
    // while the worker is held on go.
    Scripted_Offline* going = d.get();
    std::thread destroy([&] { d.reset(); });
    spin_until([&] { return going->queued_images() == 0; });  // the destructor cleared it
    go.count_down();
    destroy.join();
    // Frame 0 was already running, so it is finished and reported; frames 1 to 4 never reach the
    // script.
    EXPECT_EQ(detected.load(), 1);
    EXPECT_EQ(calls.frames(), (std::vector<int>{0}));
    for (const auto& image : images) EXPECT_EQ(image.use_count(), 1);
  }
}

// ---------------------------------------------------------------------------------------------
// Faults, each followed by a call that works.

TEST(OfflineFaceDetectorFaults, ACallbackFailureIsRaisedOnceAndLaterFramesAreTracked) {
  Calls calls;
  calls.fail_at = 5;
  Scripted_Offline d(with_callback(no_models(3, true), calls),
                     [](int, int frame) { return faces_of(frame, 1); });
  // The failure is raised on the caller's thread by whichever call meets it first, add_image or
  // finalize_tracks, so both add to one total that must be 1.
  int raised_count = 0;
  // An image refused with the failure (no slot was free) gets no frame and is added again.
  for (int f = 0; f <= 20; ++f) {
    // frame_count tells whether the image was taken: if adding image 9 raises and the count is
    // still 9, the loop adds it again; if it is 10, the loop moves on. No image is lost or added
    // twice.
    while (d.frame_count() == f) {
      try {
        d.add_image(d.image(f, 320, 240));
      } catch (const Exception& e) {
        EXPECT_EQ(e.code(), ERR_CALLBACK_ERROR);
        ++raised_count;
      }
    }
  }
  try {
    d.finalize_tracks();
  } catch (const Exception& e) {
    EXPECT_EQ(e.code(), ERR_CALLBACK_ERROR);
    ++raised_count;
  }
  EXPECT_EQ(raised_count, 1);
  // A second raise would escape here and fail the test: the failure is gone once it has been
  // reported.
  d.finalize_tracks();
  EXPECT_EQ(calls.frames(), up_to(21));
  int latest = 0;
  d.get_latest_frame_results(latest);
  EXPECT_EQ(latest, 20);
  EXPECT_EQ(d.frame_count(), 21);
}

// Frames already waiting behind the refused one are tracked by the same hand-over, since no
// later frame may come to carry them.
TEST(OfflineFaceDetectorFaults, FramesWaitingBehindARefusedCallbackAreStillTracked) {
  Calls calls;
  calls.fail_at = 5;
  std::latch go0(1);
  Scripted_Offline d(with_callback(no_models(3, true), calls), [&](int, int frame) {
    if (frame == 0) go0.wait();
    return faces_of(frame, 1);
  });
  for (int f = 0; f < 10; ++f) d.add_image(d.image(f, 320, 240));
  // Frame 0 holds one of the three workers while the other two detect frames 1 to 9, which then
  // wait for it.
  spin_until([&] { return d.pending_frames() == 9; });
  go0.count_down();
  // No add_image follows the refusal of frame 5, so finalize_tracks is the call that raises it;
  // the second one finds nothing left to raise.
  EXPECT_EQ(raised([&] { d.finalize_tracks(); }).code(), ERR_CALLBACK_ERROR);
  d.finalize_tracks();
  EXPECT_EQ(calls.frames(), up_to(10));
  EXPECT_EQ(d.pending_frames(), 0);
}

TEST(OfflineFaceDetectorFaults, ADetectionFailureStillHandsItsFrameToTheTracker) {
  for (const bool tracking : {true, false}) {
    Calls calls;
    Scripted_Offline d(with_callback(no_models(2, tracking), calls), [](int, int frame) {
      if (frame == 3) throw std::runtime_error("detection failed");
      return faces_of(frame, 1);
    });
    int raised_count = 0;
    // Catches just the scripted exception type; another one escapes and fails the test.
    const auto counting = [&](auto call) {
      try {
        call();
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "detection failed");
        ++raised_count;
      }
    };
    for (int f = 0; f < 10; ++f) {
      while (d.frame_count() == f) counting([&] { d.add_image(d.image(f, 320, 240)); });
    }
    if (tracking) {
      counting([&] { d.finalize_tracks(); });
      d.finalize_tracks();
      EXPECT_EQ(calls.frames(), up_to(10));
      EXPECT_EQ(calls.calls[3].faces, 0u);  // tracked without faces
    } else {
      std::vector<std::vector<Object>> frames;
      // A raise inside the call leaves frames empty, and the next line then collects again. If
      // add_image had already raised the failure, the first collection returns the ten frames.
      counting([&] { frames = d.get_all_frame_objects(); });
      if (frames.empty()) frames = d.get_all_frame_objects();
      ASSERT_EQ(frames.size(), 10u);
      for (int f = 0; f < 10; ++f) EXPECT_EQ(frames[f].size(), f == 3 ? 0u : 1u) << f;
      // Without tracking the failed frame has an empty entry in the results but no callback, hence
      // 9 calls for 10 frames. With tracking it is reported with 0 faces, since frames 4 and later
      // wait for it.
      EXPECT_EQ(calls.count(), 9u);
    }
    EXPECT_EQ(raised_count, 1) << tracking;
  }
}

TEST(OfflineFaceDetectorFaults, EveryWorkerFailingReleasesAWaitingProducer) {
  std::latch both_started(2), go(1);
  Calls calls;
  Scripted_Offline d(with_callback(no_models(2), calls, 2), [&](int, int frame) {
    // Frames 0 and 1 occupy both workers and fail after go opens, so nobody is left to empty the
    // queue for the waiting producer.
    if (frame < 2) {
      both_started.count_down();
      go.wait();
      throw std::runtime_error("worker failed");
    }
    return faces_of(frame, 1);
  });
  d.add_image(d.image(0));
  d.add_image(d.image(1));
  both_started.wait();
  d.add_image(d.image(2));  // fills the ring
  bool raised_in_producer = false;
  std::thread producer([&] {
    try {
      d.add_image(d.image(3));
    } catch (const std::runtime_error&) {
      // Written by the producer thread and read after join(), so it needs no lock.
      raised_in_producer = true;
    }
  });
  // The producer must be blocked before the workers fail, since being woken by their failure is
  // what is tested.
  spin_until([&] { return d.waiting_producers() == 1; });
  go.count_down();
  producer.join();
  EXPECT_TRUE(raised_in_producer);
  EXPECT_EQ(d.frame_count(), 3);  // the image that never got a slot has no frame
  // Two workers failed, yet the producer's raise stands for both: this call must return normally.
  const std::vector<std::vector<Object>> frames = d.get_all_frame_objects();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[2].size(), 1u);  // detected once the workers started again
  // Image 4 keeps the script out of its throwing branch, which takes images 0 and 1.
  d.add_image(d.image(4));
  EXPECT_EQ(d.get_all_frame_objects().size(), 1u);
}

TEST(OfflineFaceDetectorFaults, ACallbackCallingItsOwnDetectorIsRefused) {
  for (const bool tracking : {false, true}) {
    Calls calls;
    std::vector<int> codes;
    // The hook is built before the detector, so it reaches it through this pointer, set before the
    // first image can trigger a callback.
    Scripted_Offline* self = nullptr;
    // Catching the exception here lets record finish and return 0, so the refusal does not become
    // a callback failure as well.
    calls.inside = [&] {
      try {
        if (tracking) {
          int n = 0;
          self->get_latest_frame_results(n);
        } else {
          self->add_image(self->image(9));
        }
      } catch (const Exception& e) {
        codes.push_back(e.code());
      }
    };
    Scripted_Offline d(with_callback(no_models(2, tracking), calls),
                       [](int, int frame) { return faces_of(frame, 1); });
    self = &d;
    d.add_image(d.image(0));
    if (tracking) {
      d.finalize_tracks();
    } else {
      EXPECT_EQ(d.get_all_frame_objects().size(), 1u);
    }
    EXPECT_EQ(codes, (std::vector<int>{ERR_UNSUPPORTED_USE}));
    d.add_image(d.image(1));  // the owner's own calls still work
    // Collecting without tracking reset the count, so the new image makes 1; finalize_tracks
    // leaves it alone, giving 2.
    EXPECT_EQ(d.frame_count(), tracking ? 2 : 1);
  }
}

TEST(OfflineFaceDetector, TenThousandFramesWithRandomCostsAreReportedOnceInOrder) {
  constexpr int kFrames = 10000;
  std::vector<int> costs(kFrames);
  // The fixed seed gives the same costs in each run; thread timing still varies.
  std::mt19937 random(55);
  for (int& c : costs) c = static_cast<int>(random() % 2000);
  Calls calls;
  Scripted_Offline d(with_callback(no_models(8, true), calls, 16), [&](int, int frame) {
    // volatile keeps the compiler from removing the loop, which would level out the costs.
    volatile unsigned sink = 0;
    for (int i = 0; i < costs[static_cast<std::size_t>(frame)]; ++i) sink = sink + i;
    return faces_of(frame, frame % 3);
  });
  // Far more frames than the queue of size 16 can hold, so adding them also exercises the
  // producer's waiting and waking.
  for (int f = 0; f < kFrames; ++f) d.add_image(d.image(f, 320, 240));
  d.finalize_tracks();
  EXPECT_EQ(calls.frames(), up_to(kFrames));
}

}  // namespace
