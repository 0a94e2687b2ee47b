# The face library's exports beside the internal calls they stand on: the context check
# (zvr_get_settings), face scores of a 1,000 x 1,000 matrix, and the face flat form. The models
# are the tests' tiny model files, written to a temporary folder.
#
# The exports are linked in from the objects the shared library is made of, so that both sides
# call the one copy of the core in this program: timed against the shared library's own copy,
# the internal side ran code placed differently from the exports' and the ratio swung with it.
td_bench(sdk DEPS shared_internals zentrova_raw_image core_detection core_recognition
         core_detection_models core_recognition_models)
target_sources(sdk_bench PRIVATE $<TARGET_OBJECTS:sdk_common> $<TARGET_OBJECTS:sdk_detection>
               $<TARGET_OBJECTS:sdk_recognition> $<TARGET_OBJECTS:sdk_gallery_group>
               $<TARGET_OBJECTS:sdk_private>)
# The core's internal code names would clash with the public ones; the benchmark uses numbers.
target_compile_definitions(sdk_bench PRIVATE ZVR_BUILDING_SDK
                           TD_SDK_TESTDATA="${PROJECT_SOURCE_DIR}/sdk/testdata")
