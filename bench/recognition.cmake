# The recognition state: loading unidentified faces beside a raw SELECT and the face library's
# own calls, and one photo's clustering walk beside the same comparisons.
td_bench(recognition DEPS engine_faces zvr core_detection_models core_recognition_models
         core_detection core_recognition SQLite::SQLite3)
target_compile_definitions(recognition_bench PRIVATE ZVR_BUILDING_SDK)
target_include_directories(recognition_bench PRIVATE ${PROJECT_SOURCE_DIR})
