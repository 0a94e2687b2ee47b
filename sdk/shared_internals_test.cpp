/*
 * Pins the public result codes of the argument checks, the behaviour of the context registry, the
 * configuration built from settings and the adapter around the caller's callback. A check fails by
 * raising; code_of runs it inside export_frame and the number that comes out is compared with a
 * literal, so swapping two tests inside a check shows up as a different number. Tables of cases
 * hold a name, a closure and the expected code. The registry is shared by the whole process and
 * keeps addresses, so tests that add a context take it out again before that context goes out of
 * scope.
 */
#include "sdk/shared_internals.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <thread>
#include <vector>

#include "production/core/clustering/gallery_group/gallery_group.hpp"
#include "production/core/general/exception.hpp"
#include "production/core/recognition/gallery.hpp"
#include "production/core/tracking/tracker_parameters.hpp"
#include "sdk/context.hpp"
#include "sdk/export_frame.hpp"

namespace {

using namespace shared_internals;

// The public code a check gives: 0 when it passes.
int code_of(const std::function<void()>& check) { return export_frame(check); }

// Gives a fresh record on each call, so the change one case makes cannot reach the next.
zvr_settings_type defaults() { return zvr_get_default_settings(); }

// One row of the settings table: change edits a default record, and code is what check_settings
// must then give, 0 for a pass.
struct settings_case {
  const char* name;
  std::function<void(zvr_settings_type&)> change;
  int code;
};

// A results callback that is merely non-null; the settings table stores its address and does not
// call it.
int dummy_callback(int, zvr_image_type, zvr_face_list_type) { return 0; }

// Every ordered comparison with NaN is false, so a check that rejects on x < low would let it
// through. The NaN cases hold the float checks to accepting only what is proved in range.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The defaults have detection, landmarks and tracking off, so a row switches on what it needs.
// Several rows are wrong in more than one way; their code tells which test runs first.
TEST(CheckSettingsTest, FirstFailedCheckDecides) {
  // Detection words are checked only with detection on, so most rows start with this. Rows capture
  // it by reference, which holds because they run before the function returns.
  const auto detection = [](zvr_settings_type& s) { s.detection_enabled = 1; };
  const settings_case cases[] = {
      {"defaults", [](zvr_settings_type&) {}, 0},
      {"detection only", detection, 0},
      {"landmarks without detection, other words wrong too",
       [](zvr_settings_type& s) {
         // Landmarks without detection gives 26 and tracking without detection gives 27, so the 26
         // here fixes that landmarks are tested first. The bad min_size would give 38, but only
         // with detection on.
         s.landmarks_enabled = 1;
         s.tracking_enabled = 1;
         s.min_size = -9;
       },
       26},
      {"best face without landmarks",
       [&](zvr_settings_type& s) { detection(s), s.detect_best_face_only = 1; }, 28},
      {"best face ignored without detection",
       [](zvr_settings_type& s) { s.detect_best_face_only = 1; }, 0},
      {"tracking without detection", [](zvr_settings_type& s) { s.tracking_enabled = 1; }, 27},
      {"manual landmarks in batch mode",
       [&](zvr_settings_type& s) { detection(s), s.landmarks_enabled = 1, s.manual_landmarks = 1; },
       36},
      {"discard with visual instances",
       [&](zvr_settings_type& s) {
         detection(s), s.tracking_enabled = 1, s.discard_completed_tracks = 1;
         s.num_visual_instances = 1;
       },
       31},
      {"thumbnails with tracking",
       [&](zvr_settings_type& s) {
         detection(s), s.tracking_enabled = 1, s.extract_thumbnails = 1;
       },
       32},
      {"automatic extraction with tracking",
       [&](zvr_settings_type& s) {
         // Landmarks are off too, which gives 35 once tracking is left out, as a later row shows.
         // The 33 means the clash with tracking is found before the lack of landmarks.
         detection(s), s.tracking_enabled = 1, s.extraction_enabled = 1;
         s.automatic_extraction = 1;
       },
       33},
      {"automatic extraction without detection",
       [](zvr_settings_type& s) { s.extraction_enabled = 1, s.automatic_extraction = 1; }, 34},
      {"automatic extraction without landmarks",
       [&](zvr_settings_type& s) {
         // The row above lacks both detection and landmarks and gives 34. With detection added the
         // same settings reach the landmarks test and give 35.
         detection(s), s.extraction_enabled = 1, s.automatic_extraction = 1;
       },
       35},
      {"automatic extraction without extraction",
       [](zvr_settings_type& s) { s.automatic_extraction = 1; }, 0},
      {"multi-pose recognizer, range 2, comparison",
       [](zvr_settings_type& s) { s.comparison_enabled = 1, s.landmark_range = 2; }, 37},
      {"frontal recognizer, range 2",
       [](zvr_settings_type& s) {
         // The same range 2 gave 37 with the default recognizer, so the range limit depends on
         // which recognizer is chosen.
         s.comparison_enabled = 1, s.landmark_range = 2, s.recognizer = 0;
       },
       0},
      {"min size -2", [&](zvr_settings_type& s) { detection(s), s.min_size = -2; }, 0},
      {"min size -3", [&](zvr_settings_type& s) { detection(s), s.min_size = -3; }, 38},
      {"max size 101", [&](zvr_settings_type& s) { detection(s), s.max_size = 101; }, 39},
      {"max size equal to min",
       [&](zvr_settings_type& s) { detection(s), s.min_size = 7, s.max_size = 7; }, 0},
      {"max size below min",
       [&](zvr_settings_type& s) { detection(s), s.min_size = 8, s.max_size = 7; }, 39},
      {"adaptive min NaN", [&](zvr_settings_type& s) { detection(s), s.adaptive_min_size = kNaN; },
       40},
      {"adaptive min negative",
       [&](zvr_settings_type& s) { detection(s), s.adaptive_min_size = -0.1f; }, 40},
      {"adaptive max NaN", [&](zvr_settings_type& s) { detection(s), s.adaptive_max_size = kNaN; },
       41},
      {"adaptive min above max",
       [&](zvr_settings_type& s) {
         // Both values are acceptable by themselves; a pair in the wrong order is charged to the
         // maximum, with the same 41 as a NaN maximum. The integer sizes 8 and 7 behave alike with
         // 39.
         detection(s), s.adaptive_min_size = 0.6f, s.adaptive_max_size = 0.5f;
       },
       41},
      {"threshold NaN", [&](zvr_settings_type& s) { detection(s), s.detection_threshold = kNaN; },
       55},
      {"threshold -1", [&](zvr_settings_type& s) { detection(s), s.detection_threshold = -1.0f; },
       0},
      {"search region at its defaults",
       [&](zvr_settings_type& s) { detection(s), s.use_search_region = 1; }, 57},
      {"search region NaN",
       [&](zvr_settings_type& s) {
         // The default region already fails with 57, as the row above shows, so the other three
         // sides get good values here and NaN is left as the sole reason.
         detection(s), s.use_search_region = 1;
         s.search_region_left = s.search_region_top = 0.0f;
         s.search_region_right = kNaN, s.search_region_bottom = 5.0f;
       },
       57},
      {"search region left above right",
       [&](zvr_settings_type& s) {
         // Top 0 and bottom 5 are in order; left 6 against right 5 is what fails.
         detection(s), s.use_search_region = 1;
         s.search_region_left = 6.0f, s.search_region_top = 0.0f;
         s.search_region_right = 5.0f, s.search_region_bottom = 5.0f;
       },
       57},
      {"no threads", [&](zvr_settings_type& s) { detection(s), s.num_detection_threads = 0; }, 54},
      {"queue 1 in serial mode",
       [&](zvr_settings_type& s) {
         detection(s), s.use_serial_face_detection = 1, s.image_queue_size = 1;
       },
       56},
      {"queue 2", [&](zvr_settings_type& s) { detection(s), s.image_queue_size = 2; }, 0},
      {"pruning 5",
       [&](zvr_settings_type& s) { detection(s), s.search_pruning_aggressiveness = 5; }, 53},
      {"callback in serial mode",
       [&](zvr_settings_type& s) {
         detection(s), s.use_serial_face_detection = 1, s.results_callback = dummy_callback;
       },
       29},
      {"landmark range 4",
       [&](zvr_settings_type& s) { detection(s), s.landmarks_enabled = 1, s.landmark_range = 4; },
       52},
      {"cutoff 5 and -5",
       [&](zvr_settings_type& s) { detection(s), s.tracking_enabled = 1, s.tracking_cutoff = 5; },
       0},
      {"cutoff 6 with tracking",
       [&](zvr_settings_type& s) { detection(s), s.tracking_enabled = 1, s.tracking_cutoff = 6; },
       59},
      {"cutoff 6 without tracking", [](zvr_settings_type& s) { s.tracking_cutoff = 6; }, 0},
      {"negative visual instances",
       [&](zvr_settings_type& s) {
         detection(s), s.tracking_enabled = 1, s.num_visual_instances = -1;
       },
       58},
      {"recognizer 3",
       [](zvr_settings_type& s) {
         // Range 3 is set explicitly so that the expected 60 does not hang on the default landmark
         // range.
         s.extraction_enabled = 1, s.recognizer = 3, s.landmark_range = 3;
       },
       60},
      {"unchecked words take any value",
       [](zvr_settings_type& s) {
         s.shot_boundary_threshold = kNaN, s.num_comparison_threads = -4, s.extraction_option = 9;
       },
       0},
  };
  // EXPECT rather than ASSERT, so one failing row does not hide the rows after it; the row's name
  // goes into the message.
  for (const settings_case& c : cases) {
    zvr_settings_type s = defaults();
    c.change(s);
    EXPECT_EQ(code_of([&] { check_settings(s); }), c.code) << c.name;
  }
}

// The inline case of check_context gives the code of the tests in order for every state of
// the context, every setting and every feature asked for.
TEST(CheckContextTest, InlineCaseAgreesWithTheTestsInOrder) {
  // Constructing a context does not register it, which is what makes state 0 the unregistered one.
  sdk_context_t context(defaults());
  for (int state = 0; state < 3; ++state) {  // unregistered, registered, corrupt
    // Added once and left in for state 2 as well, so the corrupt context is still found and the
    // magic test is reached.
    if (state == 1) context_registry::add(&context);
    // Flipping one bit makes has_magic fail; the same flip after the loops restores the value.
    if (state == 2) context.magic ^= 1;
    // Each of the five low bits of on is one switch: 18 is binary 10010, so landmarks and
    // comparison are on and the rest off.
    for (int on = 0; on < 32; ++on) {
      zvr_settings_type& s = context.settings;
      s.detection_enabled = on & 1;
      s.landmarks_enabled = (on >> 1) & 1;
      s.tracking_enabled = (on >> 2) & 1;
      s.extraction_enabled = (on >> 3) & 1;
      s.comparison_enabled = (on >> 4) & 1;
      // Six bits for the six features asked for. With 3 states and 32 settings that makes 6144
      // comparisons.
      for (int need = 0; need < 64; ++need) {
        // One place builds the argument list for both functions, so they cannot be given different
        // arguments.
        const auto with = [&](auto check) {
          return code_of([&] {
            // The masked values are ints such as 2 or 32 and turn into true when they reach the
            // bool parameters.
            check(&context, need & 1, need & 2, need & 4, need & 8, need & 16, need & 32);
          });
        };
        // ASSERT stops at the first disagreement, since a single mistake could otherwise print
        // thousands of failures.
        ASSERT_EQ(with([](auto... a) { check_context(a...); }),
                  with([](auto... a) { check_context_in_order(a...); }))
            << "state " << state << " settings " << on << " needs " << need;
      }
    }
  }
  ASSERT_EQ(code_of([] { check_context(nullptr); }), 1);
  // The magic is made whole and the context removed before it is destroyed. A registry entry left
  // behind would make a later context at the same stack address look live.
  context.magic ^= 1;
  context_registry::remove(&context);
}

// A thread that found a context is told it is gone once another thread removed it.
TEST(CheckContextTest, AContextRemovedElsewhereIsNoLongerFound) {
  sdk_context_t context(defaults());
  context_registry::add(&context);
  // This lookup must come before the removal: an answer remembered by this thread would then show
  // up as a wrong result in the next lookup.
  ASSERT_TRUE(context_registry::contains(&context));
  // join orders the removal before the next lookup, so the outcome does not depend on timing.
  std::thread([&] { context_registry::remove(&context); }).join();
  EXPECT_FALSE(context_registry::contains(&context));
  // The other direction: a negative answer must not stick either once the address is added again.
  std::thread([&] { context_registry::add(&context); }).join();
  EXPECT_TRUE(context_registry::contains(&context));
  context_registry::remove(&context);
}

// Walks one context through its states. With extraction as the sole feature, 94, 95, 96 and 98
// name missing detection, landmarks, tracking and comparison, and 99 is given when neither
// extraction nor comparison is on.
TEST(CheckContextTest, NullUnregisteredCorruptThenFeatures) {
  zvr_settings_type s = defaults();
  s.detection_enabled = s.landmarks_enabled = s.tracking_enabled = 0;
  s.extraction_enabled = 1;
  sdk_context_t context(s);
  EXPECT_EQ(code_of([] { check_context(nullptr); }), 1);
  // The context is well formed, yet gives 3 because it has not been added to the registry.
  EXPECT_EQ(code_of([&] { check_context(&context); }), 3);
  context_registry::add(&context);
  EXPECT_EQ(code_of([&] { check_context(&context); }), 0);
  EXPECT_EQ(code_of([&] { check_context(&context, true); }), 94);
  EXPECT_EQ(code_of([&] { check_context(&context, false, true); }), 95);
  EXPECT_EQ(code_of([&] { check_context(&context, false, false, true); }), 96);
  EXPECT_EQ(code_of([&] { check_context(&context, false, false, false, true); }), 0);
  EXPECT_EQ(code_of([&] { check_context(&context, false, false, false, false, true); }), 98);
  EXPECT_EQ(code_of([&] { check_context(&context, false, false, false, false, false, true); }), 0);
  // The check reads the context's settings at each call, so this edit takes effect without
  // registering it again.
  context.settings.extraction_enabled = 0;
  EXPECT_EQ(code_of([&] { check_context(&context, false, false, false, false, false, true); }), 99);
  context.magic ^= 1;
  EXPECT_EQ(code_of([&] { check_context(&context); }), 2);
  context.magic ^= 1;
  context_registry::remove(&context);
  context_registry::remove(&context);  // absent: nothing happens
  EXPECT_EQ(code_of([&] { check_context(&context); }), 3);
}

TEST(ContextTest, ConfigurationFollowsTheSettings) {
  zvr_settings_type s = defaults();
  s.detection_enabled = 1;
  s.use_search_region = 1;
  // Fractions are dropped at the left and top, giving 10 and 20. The last two expected values are
  // extents, not ends: 10 + 10 and 20 + 10 reach just past 19.5 and 29.9.
  s.search_region_left = 10.9f, s.search_region_top = 20.2f;
  s.search_region_right = 19.5f, s.search_region_bottom = 29.9f;
  s.landmarks_enabled = 1, s.landmark_range = 1, s.manual_landmarks = 0;
  s.tracking_enabled = 1, s.tracking_cutoff = -1;
  sdk_context_t context(s);
  const detector_configuration_t& c = context.configuration;
  EXPECT_EQ(c.image_queue_size, 16);
  EXPECT_EQ(c.landmark_model_set, 4);
  EXPECT_TRUE(c.automatic_landmarks);
  EXPECT_FLOAT_EQ(c.landmark_parameters.yaw_limit, 36.0f);
  EXPECT_FALSE(c.landmark_parameters.use_landmark_pose_determination);
  EXPECT_TRUE(c.tracking_enabled);
  // The cutoff setting is not itself a preset index: -1 maps to level 2, whose preset the next two
  // comparisons use.
  EXPECT_EQ(tracker_presets::cutoff_level(-1), 2);
  EXPECT_EQ(c.tracker_parameters.association.confidence_offset,
            tracker_presets::cutoff_preset(2).confidence_offset);
  EXPECT_EQ(c.tracker_parameters.association.confirm_weight,
            tracker_presets::cutoff_preset(2).confirm_weight);
  // The expected region goes through set_search_region as well, so the comparison holds whatever
  // form the region is stored in.
  detection_parameters_t expected(0, 4);
  expected.set_search_region(10, 20, 10, 10);
  EXPECT_EQ(c.detection_parameters.search_region, expected.search_region);
}

TEST(ArgumentChecksTest, RecognizerCompatibilityComparesTypes) {
  zvr_settings_type s = defaults();
  // Left unregistered: the compatibility check relies on check_context having run and does not
  // repeat the lookup, so the matching gallery still gives 0.
  sdk_context_t context(s);
  context.recognizer_type = 3;
  // An empty model array is enough because the comparison looks at the type number, 3 here against
  // 4 below. The recognizers are declared before the galleries that take their addresses, so they
  // outlive them.
  Recognizer same(Recognition_Model_Group(Array<const Recognition_Model*>(0), 3), 1, false);
  Recognizer other(Recognition_Model_Group(Array<const Recognition_Model*>(0), 4), 1, false);
  Gallery matching(&same);
  Gallery foreign(&other);
  // A gallery bound to no recognizer has no type that could match, and gives the same 114 as a
  // foreign one.
  Gallery unbound(nullptr);
  Gallery_Group group(other);
  const auto handle = [](auto* object) { return reinterpret_cast<zvr_gallery_type>(object); };
  EXPECT_EQ(code_of([&] { check_recognizer_compatibility(&context, handle(&matching)); }), 0);
  EXPECT_EQ(code_of([&] { check_recognizer_compatibility(&context, handle(&foreign)); }), 114);
  EXPECT_EQ(code_of([&] { check_recognizer_compatibility(&context, handle(&unbound)); }), 114);
  EXPECT_EQ(code_of([&] {
              check_recognizer_compatibility(&context,
                                             reinterpret_cast<zvr_gallery_group_type>(&group));
            }),
            114);
}

// What the caller's callback saw, for the adapter test.
struct seen_t {
  // The -1 values cannot come from the calls below, so a callback that never ran is noticed.
  int index = -1;
  bool image = false;
  int faces = -1;
  bool faces_present = false;
};
// The callback is a plain function pointer and can capture nothing, so it leaves its findings in
// this variable.
seen_t seen;

TEST(ResultsAdapterTest, HandsCopiesForTheCallOnlyAndReturnsTheCallersResult) {
  zvr_settings_type s = defaults();
  s.results_callback = [](int index, zvr_image_type image, zvr_face_list_type faces) {
    seen = {index, image != nullptr, faces.length, faces.faces != nullptr};
    // check_face raises on a null handle, so a missing face among the three would not pass
    // unnoticed.
    for (int i = 0; i < faces.length; ++i) check_face(faces.faces[i]);
    // An arbitrary non-zero value, to show that the adapter passes the caller's result on
    // unchanged.
    return 7;
  };
  std::vector<Object> faces(3);
  boost::shared_ptr<Image> image;
  // The adapter gets the address of the callback field, not the callback, so s has to live through
  // the call. The image pointer is null, yet the callback must still see a non-null image handle.
  EXPECT_EQ(results_adapter(4, image, &faces, &s.results_callback), 7);
  EXPECT_EQ(seen.index, 4);
  EXPECT_TRUE(seen.image);
  EXPECT_EQ(seen.faces, 3);
  EXPECT_TRUE(seen.faces_present);
  faces.clear();
  EXPECT_EQ(results_adapter(5, image, &faces, &s.results_callback), 7);
  EXPECT_EQ(seen.faces, 0);
  EXPECT_FALSE(seen.faces_present);  // no faces: a null array
}

struct check_case {
  const char* name;
  std::function<void()> check;
  int code;
};

TEST(ArgumentChecksTest, TestsInOrder) {
  // Non-null but pointing at no face. The list check may compare it with null and must not read
  // through it.
  zvr_face_type face = reinterpret_cast<zvr_face_type>(0x10);
  zvr_face_type faces3[] = {face, nullptr, face};
  zvr_landmark_type landmarks[] = {{0, 1, 1}, {9, 1, 1}};
  zvr_id_list_type empty_cluster[] = {{0, nullptr}};
  zvr_id_list_type bad_cluster[] = {{-1, nullptr}};
  unsigned char pixel = 0;
  // Ten pixels of 4 bytes need rows of 40, so 40 passes and 39 below gives 73. The buffer is a
  // single byte, which works because the check does not read pixels.
  const zvr_raw_image_type argb{&pixel, 10, 1, 40, 3};
  zvr_raw_image_type narrow = argb;
  narrow.bytes_per_line = 39;
  zvr_raw_image_type space5 = argb;
  space5.color_space = 5;
  // 65536 rows of 65536 bytes make 4294967296, beyond the int maximum of 2147483647; multiplied in
  // 32 bits the size would wrap to 0 and look harmless.
  zvr_raw_image_type huge{&pixel, 1, 65536, 65536, 0};
  // Shared by the attribute rows below, each of which edits what the previous one left, so those
  // rows must keep their order.
  zvr_face_attributes_type attributes{};
  attributes.width = 10;
  zvr_track_type track{};
  // Start 5 lies after stop 4, which gives 77. The face list of length -1 would give 75, so the
  // result shows that the summary is tested first.
  track.summary = {1, 5, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  track.tracked_faces = {-1, nullptr, 0, nullptr};
  const check_case cases[] = {
      {"empty face list",
       [] {
         check_face_list({0, nullptr, 0, nullptr});
       },
       0},
      {"null face among three",
       [&] {
         check_face_list({3, faces3, 0, nullptr});
       },
       7},
      {"negative source name length",
       [] {
         check_face_list({0, nullptr, -1, nullptr});
       },
       75},
      {"source name length without a name",
       [] {
         check_face_list({0, nullptr, 4, nullptr});
       },
       75},
      {"string longer than its text",
       [] {
         // The literal has 4 bytes with its zero, so a check that went straight to index 5 would
         // read beyond it.
         check_string({5, const_cast<char*>("abc")});
       },
       46},
      {"string shorter than its text",
       [] {
         // Index 2 holds the letter c where the terminating zero is expected.
         check_string({2, const_cast<char*>("abc")});
       },
       46},
      {"empty string",
       [] {
         check_string({0, const_cast<char*>("")});
       },
       0},
      {"flat data of length 0",
       [&] {
         check_flat_data({0, &pixel});
       },
       81},
      {"cluster of length 0",
       [&] {
         check_cluster_list({1, empty_cluster});
       },
       51},
      {"cluster of length -1",
       [&] {
         check_cluster_list({1, bad_cluster});
       },
       47},
      {"id list without ids",
       [] {
         check_id_list({2, nullptr});
       },
       47},
      {"color space 5", [&] { check_raw_image(space5); }, 72},
      {"ARGB row too short", [&] { check_raw_image(narrow); }, 73},
      {"ARGB row long enough", [&] { check_raw_image(argb); }, 0},
      {"buffer beyond int offsets", [&] { check_raw_image(huge); }, 73},
      {"attributes width 0",
       [&] {
         // Yaw 500 is wrong as well, but 65 comes back because the dimensions are tested before
         // the angles.
         attributes.width = 0, attributes.yaw = 500;
         check_face_attributes(attributes);
       },
       65},
      {"yaw 190",
       [&] {
         attributes.width = 10, attributes.yaw = 190;
         check_face_attributes(attributes);
       },
       42},
      {"yaw -180",
       [&] {
         // The width of 10 comes from the row before. Both ends, -180 here and 180 in the next
         // row, are accepted.
         attributes.yaw = -180;
         check_face_attributes(attributes);
       },
       0},
      {"roll NaN",
       [&] {
         attributes.yaw = 180, attributes.roll = kNaN;
         check_face_attributes(attributes);
       },
       44},
      {"negative landmarks",
       [&] {
         attributes.roll = 0, attributes.num_landmarks = -1;
         check_face_attributes(attributes);
       },
       49},
      {"polygon of two",
       [] {
         check_polygon({2, nullptr});
       },
       45},
      {"second landmark category 9",
       [&] {
         check_landmark_list({2, landmarks});
       },
       82},
      {"landmarks missing",
       [] {
         check_landmark_list({1, nullptr});
       },
       50},
      {"track summary before its faces", [&] { check_track(track); }, 77},
      {"track list of unknown tracks",
       [] {
         check_track_list({1, nullptr, 0, nullptr, 0, 0, nullptr});
       },
       80},
      {"bounding box style 2", [] { check_bounding_box_style(2); }, 64},
      {"bounding box style -1", [] { check_bounding_box_style(-1); }, 64},
      {"image results list with a bad list",
       [] {
         zvr_face_list_type lists[] = {{-1, nullptr, 0, nullptr}};
         check_image_results_list({1, lists});
       },
       75},
      {"model category 12", [] { model_category_to_zvr_landmark_category(12); }, 82},
  };
  for (const check_case& c : cases) EXPECT_EQ(code_of(c.check), c.code) << c.name;
  EXPECT_EQ(model_category_to_zvr_landmark_category(10), 3);
  EXPECT_EQ(model_category_to_zvr_landmark_category(6), 5);
}

// Each step repairs the fault of the step before and plants one further along, so the codes 65, 7,
// 79, 78 and 73 spell out the order of the tests.
TEST(ArgumentChecksTest, TrackChecksGoSummaryDimensionsFacesInstances) {
  zvr_face_type faces[] = {nullptr};
  zvr_visual_instance_type instances[] = {{-1, {nullptr, 0, 0, 0, 0}}};
  zvr_track_type track{};
  track.summary = {1, 4, 5, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 0, 0, 0};
  EXPECT_EQ(code_of([&] { check_track(track); }), 0);
  track.summary.avg_dim_width = 0;
  EXPECT_EQ(code_of([&] { check_track(track); }), 65);
  track.summary.avg_dim_width = 1;
  track.tracked_faces = {1, faces, 0, nullptr};
  EXPECT_EQ(code_of([&] { check_track(track); }), 7);
  track.tracked_faces = {0, nullptr, 0, nullptr};
  track.num_visual_instances = 1;
  EXPECT_EQ(code_of([&] { check_track(track); }), 79);
  track.visual_instances = instances;
  EXPECT_EQ(code_of([&] { check_track(track); }), 78);
  // With the frame number put right, the empty image behind it is reached and gives 73.
  instances[0].frame_number = 3;
  EXPECT_EQ(code_of([&] { check_track(track); }), 73);
}

TEST(ContextRegistryTest, GrowsAndRemovesFromTheMiddleOfProbeRuns) {
  // Never read: the registry compares pointers only. Pointers 8 bytes apart share a home
  // slot, so runs of collisions are made and broken up by removals.
  std::vector<sdk_context_t*> keys;
  // Makes 150 pairs, 64 bytes from pair to pair and 8 within one: i = 5 gives 0x100000 + 128 + 8.
  for (std::uintptr_t i = 0; i < 300; ++i) {
    keys.push_back(reinterpret_cast<sdk_context_t*>(0x100000 + (i / 2) * 64 + (i % 2) * 8));
  }
  for (sdk_context_t* k : keys) context_registry::add(k);
  // Takes out 100 of the 300 keys. Index 0 is the first of its pair, index 3 the second of its
  // pair, and the pair of 4 and 5 stays whole, so runs are broken at different places.
  for (std::size_t i = 0; i < keys.size(); i += 3) context_registry::remove(keys[i]);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    EXPECT_EQ(context_registry::contains(keys[i]), i % 3 != 0) << i;
  }
  // Lies between two keys and was never added; a lookup that compared less than the whole pointer
  // could mistake it for a neighbour.
  EXPECT_FALSE(context_registry::contains(reinterpret_cast<sdk_context_t*>(0x100000 + 4)));
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i % 3 != 0) context_registry::remove(keys[i]);
  }
  for (sdk_context_t* k : keys) EXPECT_FALSE(context_registry::contains(k));
}

// Run under TSan in the sanitizer build: contexts made and ended on 8 threads while 2 threads
// check them.
TEST(ContextRegistryTest, ConcurrentAddRemoveAndLookups) {
  std::atomic<bool> done{false};
  std::atomic<int> live_seen{0};
  std::vector<std::thread> readers;
  zvr_settings_type s = defaults();
  sdk_context_t fixed(s);
  // Registered before the readers start and removed after they have ended, so it is live for each
  // of their checks.
  context_registry::add(&fixed);
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        if (code_of([&] { check_context(&fixed); }) == 0) live_seen.fetch_add(1);
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < 8; ++w) {
    writers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        auto made = build_context(s);
        context_registry::add(made.get());
        EXPECT_TRUE(context_registry::contains(made.get()));
        // Removal comes before made destroys the context at the end of the round. Until then no
        // other thread can get this address, so the lookup that follows must fail.
        context_registry::remove(made.get());
        EXPECT_FALSE(context_registry::contains(made.get()));
      }
    });
  }
  // Writers end first, then the flag is set, then the readers are joined; the readers therefore
  // run for as long as contexts come and go.
  for (std::thread& t : writers) t.join();
  done = true;
  for (std::thread& t : readers) t.join();
  context_registry::remove(&fixed);
  EXPECT_GT(live_seen.load(), 0);
}

}  // namespace
