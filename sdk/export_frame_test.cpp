/*
 * Checks how a failure inside an export's body becomes the public result code, and which text
 * belongs to a code. Some tests ask to_error_code directly; others throw through export_frame,
 * mostly by way of frame_code, which also counts cleanup runs so that once can be told from never
 * or twice. The expected codes are literal numbers, so a renumbered public code shows up here as a
 * failure.
 */
#include "sdk/export_frame.hpp"

#include <gtest/gtest.h>

#include <ios>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <typeinfo>

#include "production/core/general/error_codes.hpp"
#include "production/core/general/exception.hpp"
#include "sdk/zvr.hpp"

namespace {

using shared_internals::export_frame;
using shared_internals::to_error_code;

// The public code an export returns when its body throws `thrown`, with the cleanup count.
template <typename Thrown>
int frame_code(Thrown thrown, int* cleanups) {
  // Throws a copy with the static type Thrown, so callers must pass the concrete exception type:
  // one passed as its base class would be sliced and land in another handler. The count is added
  // to and not reset, so several calls can share one counter.
  return export_frame([&] { throw thrown; }, [&] { ++*cleanups; });
}

// Sweeps the internal table for range first, then pins chosen pairs, since a range check alone
// would still pass if two codes were swapped.
TEST(ExportFrameTest, EachInternalSdkCodeMapsToThePublicCodeOfItsName) {
  const Error_Code_Entry* table = error_code_table();
  int checked = 0;
  for (int i = 0; i < error_code_table_size(); ++i) {
    if (table[i].code < 78) continue;
    const int public_code = to_error_code(table[i].code);
    // The public table's text, found by name: texts and names of a code belong together.
    ASSERT_GE(public_code, 1) << table[i].name;
    // The fallback 132 also lies in this range, so the bounds do not prove that a code has a
    // mapping of its own; the rows below do that for the codes they list.
    ASSERT_LE(public_code, 134) << table[i].name;
    ++checked;
  }
  // Keeps the sweep from passing by checking nothing. An internal code of 78 or more that is added
  // to or dropped from the table fails here until this number is changed.
  EXPECT_EQ(checked, 89);
  // Name by name for the runs' ends and the irregular members.
  struct row {
    int internal;
    int public_code;
  };
  for (const row& r : {row{SDK_NULL_CONTEXT, 1},
                       row{SDK_NOT_INITIALIZED, 5},
                       row{SDK_NULL_IMAGE, 6},
                       row{SDK_NULL_FILE_NAME, 13},
                       row{SDK_NULL_STRING, 16},
                       row{SDK_LANDMARKS_REQUIRE_DETECTION, 26},
                       row{SDK_MANUAL_LANDMARKS_REQUIRES_SERIAL_MODE_DETECTION, 36},
                       row{SDK_MULTI_POSE_RECOGNIZER_REQUIRES_COMPREHENSIVE_LANDMARK_RANGE, 37},
                       row{SDK_INVALID_MIN_SIZE, 38},
                       row{SDK_INVALID_SCORE_LIST, 48},
                       row{SDK_INVALID_FILE_NAME, 69},
                       row{SDK_INVALID_DIMENSIONS, 74},
                       row{SDK_NO_THUMBNAIL, 85},
                       row{SDK_OUT_OF_MEMORY, 121},
                       row{SDK_UNABLE_TO_WRITE_FILE, 90},
                       row{SDK_UNABLE_TO_READ_FILE, 91},
                       row{SDK_REQUIRES_DETECTION_ENABLED, 94},
                       row{SDK_REQUIRES_EXTRACTION_OR_COMPARISON_ENABLED, 99},
                       row{SDK_REQUIRES_TRACKING_DISABLED, 100},
                       row{SDK_REQUIRES_DIFFERENT_DESTINATIONS, 112},
                       row{SDK_REQUIRES_SERIAL_MODE_DETECTION, 101},
                       row{SDK_REQUIRES_BATCH_MODE_DETECTION, 102}}) {
    EXPECT_EQ(to_error_code(r.internal), r.public_code) << error_code_name(r.internal);
  }
}

// Sends each code through the whole frame, so translation and cleanup are tested together.
// Different internal codes may share a public one: ERR_REQUIRES_UNIQ_KEY and ERR_REQUIRES_UNIQ_ID
// both give 107. Codes such as 0 and -1 give 132 and not 133, because export_frame has a separate
// handler for Exception.
TEST(ExportFrameTest, InternalErrorsTranslateAndUnnamedOnesAreUnhandled) {
  struct row {
    int internal;
    int public_code;
  };
  for (const row& r : {row{ERR_UNIMPLEMENTED, 130},
                       row{ERR_FILE_NOT_FOUND, 92},
                       row{ERR_IO_ERROR, 93},
                       row{ERR_READ_ERROR, 91},
                       row{ERR_WRITE_ERROR, 90},
                       row{8, 128},
                       row{ERR_UNSUPPORTED_USE, 131},
                       row{ERR_KEY_NOT_FOUND, 103},
                       row{ERR_REQUIRES_UNIQ_KEY, 107},
                       row{ERR_INVALID_VALUE_TYPE, 117},
                       row{ERR_REQUIRES_UNIQ_ID, 107},
                       row{ERR_OBJECT_ID_NOT_FOUND, 104},
                       row{ERR_MATRIX_NOT_CURRENT, 108},
                       row{ERR_NULL_GALLERY, 8},
                       row{ERR_RECOGNITION_JOBS_CANNOT_BE_DIFFERENT, 114},
                       row{ERR_INVALID_CLUSTER_LIST, 51},
                       row{ERR_LANDMARK_POSE_DETERMINATION_REQUIRED, 37},
                       row{ERR_CALLBACK_ERROR, 120},
                       row{ERR_REQUIRES_DIFFERENT_GALLERIES, 111},
                       row{ERR_CHILD_ADJUSTMENT_CANNOT_BE_DIFFERENT, 132},
                       row{ERR_INVALID_CLASSIFIER, 132},
                       row{0, 132},
                       row{83, 132},
                       row{169, 132},
                       row{174, 132},
                       row{-1, 132}}) {
    // Starts at zero for each row, so the check after the call sees this row's cleanup alone.
    int cleanups = 0;
    EXPECT_EQ(frame_code(Exception(r.internal, "X", "f", "file", 1, nullptr), &cleanups),
              r.public_code)
        << r.internal;
    EXPECT_EQ(cleanups, 1);
  }
}

TEST(ExportFrameTest, StandardKindsInOrderAndAnythingElse) {
  // Derives straight from std::exception, so none of the typed handlers matches and the last one
  // answers 133.
  struct custom_standard : std::exception {};
  int cleanups = 0;
  EXPECT_EQ(frame_code(std::bad_alloc(), &cleanups), 121);
  EXPECT_EQ(frame_code(std::bad_cast(), &cleanups), 122);
  EXPECT_EQ(frame_code(std::bad_exception(), &cleanups), 123);
  EXPECT_EQ(frame_code(std::bad_typeid(), &cleanups), 124);
  // A stream failure is also a runtime_error: the stream kind wins.
  EXPECT_EQ(frame_code(std::ios_base::failure("s"), &cleanups), 125);
  // out_of_range is a logic_error and system_error a runtime_error, so each gets the code of its
  // base class, 126 and 127.
  EXPECT_EQ(frame_code(std::out_of_range("o"), &cleanups), 126);
  EXPECT_EQ(
      frame_code(std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)),
                 &cleanups),
      127);
  EXPECT_EQ(frame_code(custom_standard(), &cleanups), 133);
  EXPECT_EQ(frame_code(42, &cleanups), 134);  // a bare internal code value
  EXPECT_EQ(frame_code(std::string("x"), &cleanups), 134);
  // One counter runs through the ten calls above, so 10 means one cleanup for each failure.
  EXPECT_EQ(cleanups, 10);
}

TEST(ExportFrameTest, SuccessSkipsCleanupAndOverridesNameTheirCodes) {
  int cleanups = 0;
  EXPECT_EQ(export_frame([] {}, [&] { ++cleanups; }), 0);
  EXPECT_EQ(cleanups, 0);
  const auto read_error = [] { ZVR_RAISE(ERR_READ_ERROR, "f", 1); };
  // ERR_READ_ERROR translates to 91 by itself; the override turns it into 15 for this call only,
  // as the plain call after it shows.
  EXPECT_EQ(export_frame(read_error, shared_internals::no_cleanup{}, {{ERR_READ_ERROR, 15}}), 15);
  EXPECT_EQ(export_frame(read_error), 91);
  // A cleanup that fails is not reported.
  EXPECT_EQ(export_frame(read_error, [] { throw std::runtime_error("cleanup"); }), 91);
}

// Covers both ends of the table and what lies just outside: 0 and 134 have texts, while -1 and 135
// still give a printable string and not null. Codes 17 and 25 are gaps inside the range and have a
// text that says so.
TEST(ErrorMessageTest, TextsOfTheTable) {
  struct row {
    int code;
    const char* text;
  };
  for (const row& r :
       {row{0, "Success"}, row{1, "Null context"}, row{15, "Invalid models path"},
        row{17, "Unassigned error code"}, row{25, "Unassigned error code"},
        row{31, "Discard completed tracks requires num_visual_instances = 0"},
        row{85, "Face does not contain a thumbnail"},
        row{108, "Similarity matrix not current; must call zvr_update_similarity_scores first"},
        row{111,
            "Comparison should be between two different galleries; for a self similarity "
            "matrix, get a reference to the self similarity matrix in the gallery"},
        row{121, "Out of memory"}, row{134, "Unknown error"}, row{-1, "Invalid error code"},
        row{135, "Invalid error code"}}) {
    EXPECT_STREQ(zvr_error_message(r.code), r.text) << r.code;
  }
}

}  // namespace
