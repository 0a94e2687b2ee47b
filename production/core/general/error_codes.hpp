// The face library's internal error codes.
//
// ERR_* codes are failures of the library's core; SDK_* codes are raised only by the argument
// and state checks of the exported interface. A number and its name always belong together.
// Numbers not listed here are never raised. Immutable data: safe from any thread.
#pragma once

// Core errors.
constexpr int ERR_UNIMPLEMENTED = 2;
// ZVR_RAISE turns its code argument into a string, so the spelling of a constant raised by name
// ends up in the error text, as in 'ERR_IO_ERROR' (code=5). Renaming one changes messages that
// users see, and its row in the code table must change with it.
constexpr int ERR_FILE_NOT_FOUND = 3;
constexpr int ERR_IO_ERROR = 5;
constexpr int ERR_READ_ERROR = 6;
constexpr int ERR_WRITE_ERROR = 7;
// Exception's constructor builds the whole text first, then compares the code with this value,
// prints and aborts. A handler around the raise never runs, so this code suits only states no
// caller could recover from.
constexpr int ERR_FATAL = 9;  // internal inconsistency: raising it ends the process
constexpr int ERR_UNSUPPORTED_USE = 10;
constexpr int ERR_KEY_NOT_FOUND = 11;
constexpr int ERR_REQUIRES_UNIQ_KEY = 12;
constexpr int ERR_INVALID_VALUE_TYPE = 13;
constexpr int ERR_REQUIRES_UNIQ_ID = 14;
constexpr int ERR_SUBJECT_ID_NOT_FOUND = 15;
constexpr int ERR_OBJECT_ID_NOT_FOUND = 16;
constexpr int ERR_GALLERY_ID_NOT_FOUND = 17;
constexpr int ERR_REQUIRES_SELF_SIMILARITY_MATRIX = 18;
constexpr int ERR_REQUIRES_QUERY_TARGET_SIMILARITY_MATRIX = 19;
constexpr int ERR_MATRIX_NOT_CURRENT = 20;
constexpr int ERR_NULL_GALLERY = 21;
constexpr int ERR_GALLERY_ALREADY_IN_GALLERY_GROUP = 22;
constexpr int ERR_INCONSISTENT_IMAGE_DIMENSIONS = 23;
constexpr int ERR_CANNOT_MODIFY_TEMPLATES = 24;
constexpr int ERR_RECOGNITION_JOBS_CANNOT_BE_DIFFERENT = 25;
constexpr int ERR_CHILD_ADJUSTMENT_CANNOT_BE_DIFFERENT = 26;
// Distinct from SDK_INVALID_CLUSTER_LIST (125): the prefix tells whether the core or the
// interface's own check raised it, so the two must not be swapped.
constexpr int ERR_INVALID_CLUSTER_LIST = 27;
constexpr int ERR_LANDMARK_POSE_DETERMINATION_REQUIRED = 28;
constexpr int ERR_ALREADY_HAS_LANDMARKS = 29;
constexpr int ERR_CALLBACK_ERROR = 30;
// The numbers jump from 30 to 45 and then to 48. The tests expect 31 and 44 to have no name, so
// giving either to a new code means changing them too.
constexpr int ERR_REQUIRES_DIFFERENT_GALLERIES = 45;
// Highest ERR_ number. The table test expects the ERR_ prefix up to 48 and SDK_ above it, so a
// core code numbered 49 or more would fail there.
constexpr int ERR_INVALID_CLASSIFIER = 48;

// Argument and state checks of the exported interface.
constexpr int SDK_NULL_CONTEXT = 78;
constexpr int SDK_CORRUPT_CONTEXT = 79;
constexpr int SDK_CONTEXT_NOT_INITIALIZED = 80;
constexpr int SDK_ALREADY_INITIALIZED = 81;
constexpr int SDK_NOT_INITIALIZED = 82;
constexpr int SDK_NULL_IMAGE = 84;
constexpr int SDK_NULL_FACE = 85;
constexpr int SDK_NULL_GALLERY = 86;
constexpr int SDK_NULL_SIMILARITY_MATRIX = 87;
constexpr int SDK_NULL_GALLERY_GROUP = 88;
constexpr int SDK_NULL_DESTINATION = 89;
constexpr int SDK_NULL_REFERENCE_POINTER = 90;
constexpr int SDK_NULL_FILE_NAME = 91;
constexpr int SDK_NULL_MODELS_PATH = 92;
constexpr int SDK_INVALID_MODELS_PATH = 93;
constexpr int SDK_NULL_STRING = 94;
// 95 to 97 are not listed, nor are 83, 109, 110 and 169 in this group, so a row's position in the
// table cannot be computed from its code by subtraction.
constexpr int SDK_LANDMARKS_REQUIRE_DETECTION = 98;
constexpr int SDK_TRACKING_REQUIRES_DETECTION = 99;
constexpr int SDK_DETECT_BEST_FACE_REQUIRES_LANDMARKS = 100;
constexpr int SDK_CALLBACK_FUNCTION_REQUIRES_BATCH_MODE_DETECTION = 101;
constexpr int SDK_DISCARD_COMPLETED_TRACKS_MUST_BE_DISABLED = 102;
constexpr int SDK_DISCARD_COMPLETED_TRACKS_REQUIRES_NO_VISUAL_INSTANCES = 103;
constexpr int SDK_EXTRACT_THUMBNAILS_REQUIRES_TRACKING_DISABLED = 104;
constexpr int SDK_AUTOMATIC_EXTRACTION_REQUIRES_TRACKING_DISABLED = 105;
constexpr int SDK_AUTOMATIC_EXTRACTION_REQUIRES_DETECTION = 106;
constexpr int SDK_AUTOMATIC_EXTRACTION_REQUIRES_LANDMARKS = 107;
constexpr int SDK_MANUAL_LANDMARKS_REQUIRES_SERIAL_MODE_DETECTION = 108;
constexpr int SDK_MULTI_POSE_RECOGNIZER_REQUIRES_COMPREHENSIVE_LANDMARK_RANGE = 111;
constexpr int SDK_INVALID_MIN_SIZE = 112;
constexpr int SDK_INVALID_MAX_SIZE = 113;
constexpr int SDK_INVALID_ADAPTIVE_MIN_SIZE = 114;
constexpr int SDK_INVALID_ADAPTIVE_MAX_SIZE = 115;
constexpr int SDK_INVALID_YAW = 116;
constexpr int SDK_INVALID_PITCH = 117;
constexpr int SDK_INVALID_ROLL = 118;
constexpr int SDK_INVALID_POLYGON = 119;
constexpr int SDK_INVALID_STRING = 120;
constexpr int SDK_INVALID_ID_LIST = 121;
constexpr int SDK_INVALID_SCORE_LIST = 122;
constexpr int SDK_INVALID_FACE_ATTRIBUTES = 123;
constexpr int SDK_INVALID_LANDMARK_LIST = 124;
constexpr int SDK_INVALID_CLUSTER_LIST = 125;
constexpr int SDK_INVALID_LANDMARK_RANGE = 126;
constexpr int SDK_INVALID_SEARCH_PRUNING_AGGRESSIVENESS = 127;
constexpr int SDK_INVALID_NUM_DETECTION_THREADS = 128;
constexpr int SDK_INVALID_DETECTION_THRESHOLD = 129;
constexpr int SDK_INVALID_IMAGE_QUEUE_SIZE = 130;
constexpr int SDK_INVALID_SEARCH_REGION = 131;
constexpr int SDK_INVALID_NUM_VISUAL_INSTANCES = 132;
constexpr int SDK_INVALID_TRACKING_CUTOFF = 133;
constexpr int SDK_INVALID_RECOGNIZER = 134;
constexpr int SDK_INVALID_CLUSTERING_AGGRESSIVENESS = 135;
constexpr int SDK_INVALID_NUM_REPRESENTATIVE_FACES = 136;
constexpr int SDK_INVALID_STRAGGLER_CUTOFF = 137;
constexpr int SDK_INVALID_BOUNDING_BOX_STYLE = 138;
constexpr int SDK_INVALID_WIDTH = 139;
constexpr int SDK_INVALID_HEIGHT = 140;
constexpr int SDK_INVALID_WIDTH_HEIGHT_COMBINATION = 141;
constexpr int SDK_INVALID_PADDING = 142;
constexpr int SDK_INVALID_FILE_NAME = 143;
constexpr int SDK_INVALID_NUM_PIXELS = 144;
constexpr int SDK_INVALID_MAX_NUM_FACES = 145;
constexpr int SDK_INVALID_COLOR_SPACE = 146;
constexpr int SDK_INVALID_RAW_IMAGE = 147;
constexpr int SDK_INVALID_DIMENSIONS = 148;
constexpr int SDK_INVALID_FACE_LIST = 149;
constexpr int SDK_INVALID_IMAGE_RESULTS_LIST = 150;
constexpr int SDK_INVALID_TRACK_SUMMARY = 151;
constexpr int SDK_INVALID_VISUAL_INSTANCE = 152;
constexpr int SDK_INVALID_TRACK = 153;
constexpr int SDK_INVALID_TRACK_LIST = 154;
constexpr int SDK_INVALID_FLAT_DATA = 155;
constexpr int SDK_INVALID_LANDMARK_CATEGORY = 156;
constexpr int SDK_INVALID_LENGTH = 157;
constexpr int SDK_INVALID_MAX_LIST_LENGTH = 158;
constexpr int SDK_NO_THUMBNAIL = 159;
// The ERR_ group has no counterpart: Compressed_Image throws Bad_Allocation when the decoded image
// cannot be allocated.
constexpr int SDK_OUT_OF_MEMORY = 160;
// Write precedes read here, while ERR_READ_ERROR (6) precedes ERR_WRITE_ERROR (7), so no fixed
// offset maps one pair to the other.
constexpr int SDK_UNABLE_TO_WRITE_FILE = 161;
constexpr int SDK_UNABLE_TO_READ_FILE = 162;
constexpr int SDK_REQUIRES_DETECTION_ENABLED = 163;
constexpr int SDK_REQUIRES_LANDMARKS_ENABLED = 164;
constexpr int SDK_REQUIRES_TRACKING_ENABLED = 165;
constexpr int SDK_REQUIRES_EXTRACTION_ENABLED = 166;
constexpr int SDK_REQUIRES_COMPARISON_ENABLED = 167;
constexpr int SDK_REQUIRES_EXTRACTION_OR_COMPARISON_ENABLED = 168;
constexpr int SDK_REQUIRES_TRACKING_DISABLED = 170;
constexpr int SDK_REQUIRES_DIFFERENT_DESTINATIONS = 171;
constexpr int SDK_REQUIRES_SERIAL_MODE_DETECTION = 172;
// Highest listed number. The tests expect 174 to have no name, so a code appended here must change
// that check.
constexpr int SDK_REQUIRES_BATCH_MODE_DETECTION = 173;

// One row of the code table.
struct Error_Code_Entry {
  // Unique, and strictly increasing from row to row; the table test compares each row with the one
  // before it.
  int code;
  // Spelled like the constant, prefix included, and unique across the table.
  const char* name;
};

// Every code above with its name, in increasing order of code.
const Error_Code_Entry* error_code_table();
// Number of rows, the bound for walking error_code_table(). The 29 ERR_ and 89 SDK_ constants make
// 118, which the test expects, so a new constant needs a row and a higher count there.
int error_code_table_size();

// The name of a listed code ("ERR_IO_ERROR"), or nullptr for a number that is not listed.
const char* error_code_name(int code);
