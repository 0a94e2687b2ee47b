// The library as a caller sees it: only the exports of libzentrova_sdk.so, with public codes.
// The model files are the tiny ones of the model tests, written to a temporary folder.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <set>
#include <string>

#include "cmake/test_tree.hpp"
#include "sdk/sdk_test_support.hpp"
#include "sdk/zvr.hpp"

namespace {

using sdk_testing::models;

// Each test starts and ends with the library not initialised.
class SdkTest : public ::testing::Test {
 protected:
  // A failed ASSERT in SetUp keeps the test body from running, so no test goes on with a library
  // that did not start.
  void SetUp() override { ASSERT_EQ(zvr_initialize_sdk(models().path().c_str()), 0); }
  // This runs after a failed test too, so the next one can initialise again. A test may also
  // finalize by itself, since a repeated finalize does no harm, as the lifecycle test shows.
  void TearDown() override { zvr_finalize_sdk(); }
};

// All other fields keep their defaults, so a test changes only what it is about. Passing false
// selects batch detection.
zvr_settings_type detection_settings(bool serial) {
  zvr_settings_type s = zvr_get_default_settings();
  s.detection_enabled = 1;
  s.use_serial_face_detection = serial ? 1 : 0;
  return s;
}

// A plain TEST and not the fixture, because the first calls need a library that is not
// initialised.
TEST(SdkLifecycleTest, PathChecksComeBeforeTheInitialisedCheck) {
  // The start value is not null, so the null expected below proves that the failed call itself
  // emptied the output.
  zvr_context_type context = reinterpret_cast<zvr_context_type>(0x1);
  EXPECT_EQ(zvr_initialize_context(zvr_get_default_settings(), &context), 5);
  EXPECT_EQ(context, nullptr);
  // Round 0 runs before the library is initialised and round 1 after. Codes 14 and 15 come back in
  // both, where a valid path would answer 4 in round 1. The missing folder is accepted in round 0,
  // so initialising doesn't look for it.
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(zvr_initialize_sdk(nullptr), 14);
    EXPECT_EQ(zvr_initialize_sdk(""), 15);
    if (round == 0) {
      EXPECT_EQ(zvr_initialize_sdk("/no/such/folder"), 0);
    }
  }
  EXPECT_EQ(zvr_initialize_sdk(models().path().c_str()), 4);
  // The first path stays in force: the missing folder shows when models load.
  EXPECT_NE(zvr_initialize_context(detection_settings(true), &context), 0);
  // The second call finds nothing to end and must pass quietly. The version is read after both, so
  // it needs no initialised library.
  zvr_finalize_sdk();
  zvr_finalize_sdk();
  EXPECT_STREQ(zvr_version(), "Zentrova SDK 5.2.2");
}

TEST_F(SdkTest, FinalizeEndsOldContextsAndTheLibraryStartsAgainElsewhere) {
  zvr_context_type a = nullptr;
  zvr_context_type b = nullptr;
  ASSERT_EQ(zvr_initialize_context(detection_settings(true), &a), 0);
  ASSERT_EQ(zvr_initialize_context(zvr_get_default_settings(), &b), 0);
  zvr_finalize_sdk();
  zvr_settings_type read{};
  // The library ended both contexts, so the handles must answer 3 instead of being used as live
  // objects.
  for (zvr_context_type old : {a, b}) {
    EXPECT_EQ(zvr_get_settings(old, &read), 3);
    EXPECT_EQ(zvr_finalize_context(old), 3);
  }
  zvr_context_type c = nullptr;
  // This path is accepted at first, and code 15 appears only when a detection context needs its
  // models. The null in c shows that no half-made context gets out.
  ASSERT_EQ(zvr_initialize_sdk(models().empty().c_str()), 0);
  EXPECT_EQ(zvr_initialize_context(detection_settings(true), &c), 15);
  EXPECT_EQ(c, nullptr);
  zvr_finalize_sdk();
  ASSERT_EQ(zvr_initialize_sdk(models().path().c_str()), 0);
  ASSERT_EQ(zvr_initialize_context(detection_settings(false), &c), 0);
  EXPECT_EQ(zvr_finalize_context(c), 0);
  EXPECT_EQ(zvr_finalize_context(c), 3);
}

TEST_F(SdkTest, ContextsOfEachKindReadTheirSettingsBackExactly) {
  zvr_settings_type serial = detection_settings(true);
  serial.landmarks_enabled = 1;
  serial.manual_landmarks = 1;
  serial.tracking_enabled = 1;
  serial.tracking_cutoff = -3;
  serial.shot_boundary_threshold = 0.25f;
  zvr_settings_type batch = detection_settings(false);
  batch.num_detection_threads = 2;
  // A lambda without captures converts to a plain function pointer, so the callback can be
  // compared byte for byte with the other fields.
  batch.results_callback = [](int, zvr_image_type, zvr_face_list_type) { return 0; };
  zvr_settings_type extraction = zvr_get_default_settings();
  extraction.extraction_enabled = 1;
  extraction.recognizer = 0;
  extraction.landmark_range = 1;
  zvr_settings_type comparison = zvr_get_default_settings();
  comparison.comparison_enabled = 1;
  comparison.recognizer = 2;
  comparison.num_comparison_threads = 2;
  for (const zvr_settings_type& s : {serial, batch, extraction, comparison}) {
    zvr_context_type context = nullptr;
    ASSERT_EQ(zvr_initialize_context(s, &context), 0);
    zvr_settings_type read;
    // The pattern makes any byte that the export leaves unwritten show up in the memcmp below,
    // where a zeroed struct could hide it.
    std::memset(&read, 0xAB, sizeof read);
    EXPECT_EQ(zvr_get_settings(context, &read), 0);
    EXPECT_EQ(std::memcmp(&read, &s, sizeof s), 0);
    EXPECT_EQ(zvr_get_settings(context, nullptr), 11);
    EXPECT_EQ(zvr_finalize_context(context), 0);
  }
}

TEST_F(SdkTest, SettingsCodesComeBeforeTheNullDestination) {
  // NaN compares false with every number, so a test such as x < low || x > high would let it pass.
  // The rows for codes 40, 41 and 55 guard against that.
  constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
  struct row {
    const char* name;
    void (*change)(zvr_settings_type&);
    int code;
  };
  const row rows[] = {
      {"landmarks without detection",
       [](zvr_settings_type& s) { s.detection_enabled = 0, s.landmarks_enabled = 1; }, 26},
      {"queue 1 in serial mode", [](zvr_settings_type& s) { s.image_queue_size = 1; }, 56},
      {"multi-pose recognizer, range 2",
       [](zvr_settings_type& s) { s.comparison_enabled = 1, s.landmark_range = 2; }, 37},
      {"min size -3", [](zvr_settings_type& s) { s.min_size = -3; }, 38},
      {"max size 101", [](zvr_settings_type& s) { s.max_size = 101; }, 39},
      {"adaptive min NaN", [](zvr_settings_type& s) { s.adaptive_min_size = kNaN; }, 40},
      {"adaptive max NaN", [](zvr_settings_type& s) { s.adaptive_max_size = kNaN; }, 41},
      {"threshold NaN", [](zvr_settings_type& s) { s.detection_threshold = kNaN; }, 55},
      {"search region at its defaults", [](zvr_settings_type& s) { s.use_search_region = 1; }, 57},
      {"cutoff 6 with tracking",
       [](zvr_settings_type& s) { s.tracking_enabled = 1, s.tracking_cutoff = 6; }, 59},
      {"recognizer 3", [](zvr_settings_type& s) { s.extraction_enabled = 1, s.recognizer = 3; },
       60},
  };
  // Every row starts from fresh settings that are valid for serial detection, so its code comes
  // from the change alone. The call with a null destination must give the row's code and not 11;
  // the line after the loop shows that 11 appears once the settings are good.
  for (const row& r : rows) {
    zvr_settings_type s = detection_settings(true);
    r.change(s);
    zvr_context_type context = reinterpret_cast<zvr_context_type>(0x1);
    EXPECT_EQ(zvr_initialize_context(s, &context), r.code) << r.name;
    EXPECT_EQ(context, nullptr) << r.name;
    EXPECT_EQ(zvr_initialize_context(s, nullptr), r.code) << r.name;
  }
  EXPECT_EQ(zvr_initialize_context(detection_settings(true), nullptr), 11);
}

TEST_F(SdkTest, HandlesThatAreNotLiveContexts) {
  zvr_settings_type read{};
  EXPECT_EQ(zvr_get_settings(nullptr, &read), 1);
  // Reading this handle would fault: the registry answers without touching it.
  EXPECT_EQ(zvr_get_settings(reinterpret_cast<zvr_context_type>(1), &read), 3);
  EXPECT_EQ(zvr_finalize_context(reinterpret_cast<zvr_context_type>(1)), 3);

  zvr_context_type context = nullptr;
  ASSERT_EQ(zvr_initialize_context(zvr_get_default_settings(), &context), 0);
  // A live context begins with the letters ZCON. With them zeroed, the registry still knows the
  // handle but the mark is wrong, which gives 2 where an unknown handle gives 3.
  unsigned char* word = reinterpret_cast<unsigned char*>(context);
  unsigned char saved[4];
  std::memcpy(saved, word, 4);
  EXPECT_EQ(std::memcmp(saved, "ZCON", 4), 0);
  std::memset(word, 0, 4);
  EXPECT_EQ(zvr_get_settings(context, &read), 2);
  EXPECT_EQ(zvr_finalize_context(context), 2);
  // The refused finalize must not have freed the context. Once the mark is back, the same handle
  // works again and can be ended properly.
  std::memcpy(word, saved, 4);
  EXPECT_EQ(zvr_get_settings(context, &read), 0);
  EXPECT_EQ(zvr_finalize_context(context), 0);
}

TEST(SdkIdListTest, CreateIdList) {
  // Junk start values show that a list of length 0 is really written, pointer included.
  zvr_id_list_type list{7, reinterpret_cast<int*>(8)};
  EXPECT_EQ(zvr_create_id_list(0, &list), 0);
  EXPECT_EQ(list.length, 0);
  EXPECT_EQ(list.ids, nullptr);
  EXPECT_EQ(zvr_create_id_list(-1, &list), 83);
  EXPECT_EQ(zvr_create_id_list(5, nullptr), 11);
  // With both arguments bad, the length is reported and not the null pointer.
  EXPECT_EQ(zvr_create_id_list(-1, nullptr), 83);
  ASSERT_EQ(zvr_create_id_list(5, &list), 0);
  EXPECT_EQ(list.length, 5);
  for (int i = 0; i < 5; ++i) list.ids[i] = i;
  zvr_free_id_list(list);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The limit holds for a whole process and lowers the hard limit too, so it is set in a forked
// child. Sanitizer builds leave the test out, as they reserve far more address space than the
// limit allows.
TEST(SdkIdListTest, OutOfMemoryIsReportedAndTheListIsLeftAlone) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The limit is 256 * 1048576 = 268435456 bytes. The list below needs 100000000 ids of 4 bytes,
    // 400000000 bytes, so its allocation has to fail.
    const rlimit limit{256u << 20, 256u << 20};
    // Exit code 100 tells a limit that could not be set from a wrong answer of the export, which
    // exits with 1. _exit keeps the child from running the test program's exit handlers.
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(100);
    zvr_id_list_type list{-1, nullptr};
    const int code = zvr_create_id_list(100000000, &list);
    _exit(code == 121 && list.length == -1 && list.ids == nullptr ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}
#endif

TEST(SdkErrorMessageTest, TextsByCode) {
  EXPECT_STREQ(zvr_error_message(0), "Success");
  EXPECT_STREQ(zvr_error_message(108),
               "Similarity matrix not current; must call zvr_update_similarity_scores first");
  // 134 is the last code with a text of its own; -1 and 135 lie just outside the range on either
  // side.
  EXPECT_STREQ(zvr_error_message(134), "Unknown error");
  EXPECT_STREQ(zvr_error_message(-1), "Invalid error code");
  EXPECT_STREQ(zvr_error_message(135), "Invalid error code");
  const std::array<std::pair<int, const char*>, 12> rows{{
      {2, "Corrupt context"},
      {13, "Null file name"},
      {29, "Results callback function requires batch mode detection"},
      {37, "Multi-pose recognizer requires comprehensive landmark range"},
      {67, "Invalid width/height combination"},
      {85, "Face does not contain a thumbnail"},
      {99, "Requires context with extraction or comparison enabled"},
      {107, "Specified id already exists; unique id is required"},
      {113,
       "A self similarity matrix cannot be flattened; instead, flatten the gallery containing "
       "it"},
      {115, "Gallery cannot be added to gallery group more than once"},
      {125, "Io stream failure"},
      {133, "Unhandled standard error"},
  }};
  for (const auto& [code, text] : rows) EXPECT_STREQ(zvr_error_message(code), text) << code;
  // The pointers are compared here, not the texts.
  EXPECT_EQ(zvr_error_message(3), zvr_error_message(3));  // one stored text
}

TEST(SdkExportsTest, ExactlyTheListedNames) {
  const std::string command = "nm -D --defined-only " + td_tree::binary_dir() + "/" TD_SDK_SO;
  // With pclose as the deleter, the pipe is closed on every way out, a failed assertion included.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  ASSERT_NE(pipe, nullptr);
  std::set<std::string> exported;
  char line[512];
  while (std::fgets(line, sizeof line, pipe.get()) != nullptr) {
    std::string text(line);
    // The name follows the last space of a line of nm. In a line without a space the search gives
    // npos, and npos + 1 wraps to 0, so the whole line is taken.
    const std::size_t space = text.find_last_of(' ');
    std::string name = text.substr(space + 1);
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    exported.insert(name);
  }
  std::set<std::string> listed;
  std::ifstream file(td_tree::source_dir() + "/sdk/exports.txt");
  for (std::string name; std::getline(file, name);) listed.insert(name);
  // The fixed count makes a change of the list a deliberate one: a new export needs a line in
  // exports.txt and a new number here. The comparison of the sets then catches both missing and
  // extra names.
  EXPECT_EQ(listed.size(), 143u);
  EXPECT_EQ(exported, listed);
}

}  // namespace
