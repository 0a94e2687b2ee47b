# The face library's exports beside the internal calls they stand on: the context check
# (zvr_get_settings), face scores of a 1,000 x 1,000 matrix, and the face flat form. The models
# are the tests' tiny model files, written to a temporary folder.
td_bench(sdk DEPS zentrova_sdk zentrova_raw_image core_detection core_recognition
         core_detection_models core_recognition_models)
# The core's internal code names would clash with the public ones; the benchmark uses numbers.
target_compile_definitions(sdk_bench PRIVATE ZVR_BUILDING_SDK
                           TD_SDK_TESTDATA="${PROJECT_SOURCE_DIR}/sdk/testdata")
