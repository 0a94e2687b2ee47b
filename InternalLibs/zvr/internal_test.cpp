/*
 * Runs the wrappers against the library with small test models and judges them by return values,
 * thrown codes and recorded log lines. The fixture makes contexts and filled galleries, and the
 * tests pass these through unflattening, adding, comparing and scoring. Holders are local
 * variables, so they go in reverse order of creation and a context outlives what was made through
 * it. The lifetime test counts initialisations and finalisations of the one library in the
 * process, so no other context may be alive while it runs.
 */
#include "zvr/internal.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <latch>
#include <thread>

#include "zvr/zvr_test_support.hpp"

namespace zvr_internal_test {

using zvr::testing::log_recorder;

class ZvrInternal : public ::testing::Test {
 protected:
  // The path is set once per process, not once per test, so a test that changes it has to put it
  // back itself.
  void SetUp() override { zvr::testing::use_test_models(); }

  zvr::context_ptr comparison_context() {
    return zvr::create_context(zvr::testing::comparison_settings());
  }
  // A gallery holding the cartoon face of `shade` under face id `id`.
  zvr::gallery_ptr gallery_of(const zvr::context_ptr& context, std::vector<int> ids) {
    zvr::gallery_ptr gallery = zvr::create_gallery(context);
    for (int id : ids) {
      std::vector<unsigned char> bytes = zvr::testing::cartoon_face(context, 70.0f);
      // cartoon_face() returns an empty vector when extraction fails. The check is non-fatal
      // because ASSERT_ macros need a function returning void.
      EXPECT_FALSE(bytes.empty());
      // as_flat() only borrows the vector's memory, so `bytes` must outlive the flat record made
      // from it.
      const zvr::face_ptr face = zvr::unflatten_face(context, zvr::testing::as_flat(bytes));
      // Each id serves as subject and face id alike: {1, 2} gives two subjects with one face each.
      zvr::add_face(context, gallery, face.get(), id, id);
    }
    return gallery;
  }
};

// Each row makes one wrapper fail for its own reason, then checks the thrown code, the text and
// the exact log record.
TEST_F(ZvrInternal, FailedCallsLogTwoLinesAndThrowTheLibraryCode) {
  const zvr::context_ptr context = comparison_context();
  const zvr::gallery_ptr gallery = gallery_of(context, {1, 2});
  const zvr::gallery_ptr other = gallery_of(context, {1});
  // Query ids are 1 and 2 and the only target id is 1, so in the call with 99 and 1 only the query
  // id is unknown.
  const zvr::matrix_ptr matrix = zvr::compare_galleries(context, gallery, other);
  unsigned char pixels[16] = {};
  zvr_settings_type min_size = zvr_get_default_settings();
  min_size.detection_enabled = 1;
  min_size.use_serial_face_detection = 1;
  min_size.min_size = -3;
  struct row {
    const char* name;
    std::function<void()> call;
    const char* call_text;
  };
  const row rows[] = {
      {"colour space 7",
       [&] {
         // The 16 bytes match 4 rows of 4 bytes, which leaves the colour space as the value to
         // refuse.
         zvr::create_image({pixels, 4, 4, 4, 7});
       },
       "zvr_create_image(raw_image,&image)"},
      {"one gallery as query and target",
       [&] { zvr::compare_galleries(context, gallery, gallery); },
       "zvr_compare_galleries( context.get(),query_gallery.get(),target_gallery.get(),&matrix)"},
      {"unknown face id", [&] { zvr::get_face_similarity_score(context, matrix, 99, 1); },
       "zvr_get_face_similarity_score( context.get(),similarity_matrix.get(), "
       "query_face_id,target_face_id,&result)"},
      {"min_size -3", [&] { zvr::create_context(min_size); },
       "zvr_initialize_context(settings,&context)"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // A new recorder for each row keeps the records of earlier rows out of the count.
    log_recorder log(applog::ERROR);
    int code = 0;
    std::string what;
    try {
      r.call();
    } catch (const zvr::error& e) {
      code = e.code();
      what = e.what();
    }
    // A call that did not throw leaves the code at 0 and ends the test here.
    ASSERT_NE(code, 0);
    EXPECT_EQ(what, zvr_error_message(code));
    const std::string record =
        "Zentrova Exception " + std::to_string(code) + ": " + what + "\n\t" + r.call_text;
    // The searched text contains the line break, so both lines must have arrived as one log entry.
    EXPECT_EQ(log.count(record), 1) << log.text();
  }
  EXPECT_EQ(std::string(zvr::error(38).what()), zvr_error_message(38));
  EXPECT_STREQ(zvr::error(135).what(), "Invalid error code");
  EXPECT_STREQ(zvr::error(-1).what(), "Invalid error code");
  EXPECT_STREQ(zvr::raw_image_error(2).what(), "zvr_raw_image_invalid_color_space");
}

TEST_F(ZvrInternal, HoldersGiveBackWhatTheLibraryMade) {
  log_recorder log;
  const zvr::context_ptr context = comparison_context();
  std::vector<unsigned char> bytes = zvr::testing::cartoon_face(context, 70.0f);
  const zvr::face_ptr face = zvr::unflatten_face(context, zvr::testing::as_flat(bytes));
  EXPECT_TRUE(zvr::face_has_template(context, face.get()));
  const zvr::flat_data flat = zvr::flatten_face(context, face.get());
  EXPECT_GT(flat.length, 0u);
  EXPECT_EQ(zvr::get_face_attributes(face.get()).num_landmarks, 3);
  const zvr::landmark_list_ptr landmarks = zvr::get_face_landmarks(face.get());
  ASSERT_EQ(landmarks->length, 3);
  // cartoon_face() puts the left eye at 160 + 16 = 176, and the value has to survive flattening
  // and unflattening.
  EXPECT_FLOAT_EQ(landmarks->landmarks[0].x, 176.0f);

  // An unchanged handle leaves the caller's holder as it was.
  zvr::gallery_ptr gallery = zvr::create_gallery(context);
  zvr_gallery_struct* before = gallery.get();
  zvr::add_face(context, gallery, face.get(), 7, 3);
  // Same subject, new face id: the gallery then counts two faces (3 and 4) but one subject (7).
  zvr::add_face(context, gallery, face.get(), 7, 4);
  EXPECT_EQ(gallery.get(), before);
  EXPECT_EQ(zvr::get_num_faces(context, gallery), 2);
  const zvr::id_list_ptr ids = zvr::get_face_id_list(context, gallery);
  ASSERT_EQ(ids->length, 2);
  EXPECT_EQ(ids->ids[0], 3);
  EXPECT_EQ(zvr::get_subject_id_list(context, gallery)->length, 1);
  EXPECT_THROW(zvr::add_face(context, gallery, face.get(), 7, 3), zvr::error);  // id taken
  EXPECT_EQ(gallery.get(), before);

  // Detection needs a detecting context: the failed call's list holder frees nothing.
  unsigned char pixels[64 * 64] = {};
  const zvr::image_ptr image = zvr::create_image({pixels, 64, 64, 64, 0});
  // Drops the lines logged so far, so the count below covers only the failed detection.
  log.clear();
  EXPECT_THROW(zvr::detect_faces(context, image), zvr::error);
  EXPECT_EQ(log.count("zvr_free_face_list"), 0) << log.text();
}

TEST_F(ZvrInternal, LibraryLivesFromTheFirstContextToTheLast) {
  log_recorder log(applog::DEBUG);
  {
    // The latch lets both threads go together, so they compete to be the one that initialises the
    // library.
    std::latch start(2);
    std::vector<zvr::context_ptr> made(2);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i)
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        made[i] = comparison_context();
      });
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(log.count("Zentrova: models directory " + sdk_testing::models().path()), 1);
    EXPECT_EQ(log.count(zvr_version()), 1);
    EXPECT_EQ(log.count("Zentrova: initialize context"), 2);
    // One of two contexts goes, so the library has to stay; the other goes with the vector at the
    // end of the block.
    made[0].reset();
    EXPECT_EQ(log.count("Zentrova: finalize sdk"), 0);
  }
  const int first = log.find("Zentrova: finalize context");
  // If the first search gives -1, this one starts at 0 and gives -1 too, so a single check on
  // `second` covers both.
  const int second = log.find("Zentrova: finalize context", first + 1);
  const int sdk = log.find("Zentrova: finalize sdk");
  ASSERT_GE(second, 0) << log.text();
  EXPECT_GT(sdk, second);
  EXPECT_EQ(log.count("Zentrova: finalize sdk"), 1);

  // A later context initialises the library again.
  zvr::context_ptr again = comparison_context();
  // The recorder is not cleared in this test, so the counts add up from here on.
  EXPECT_EQ(log.count(zvr_version()), 2);
  EXPECT_EQ(log.count("Zentrova: models directory " + sdk_testing::models().path()), 2);
  again.reset();
  EXPECT_EQ(log.count("Zentrova: finalize sdk"), 2);

  // A refused context gives its library reference back.
  zvr_settings_type bad = zvr_get_default_settings();
  bad.detection_enabled = 1;
  bad.use_serial_face_detection = 1;
  bad.min_size = -3;
  EXPECT_THROW(zvr::create_context(bad), zvr::error);
  EXPECT_EQ(log.count("Zentrova: finalize sdk"), 3);

  // A library that fails to initialise holds nothing: the next context tries again.
  zvr::set_models_path("");
  EXPECT_THROW(comparison_context(), zvr::error);
  EXPECT_EQ(log.count("zvr_initialize_sdk(models_path.c_str())"), 1) << log.text();
  // The fixture will not set the path again, so later tests depend on this line.
  zvr::set_models_path(sdk_testing::models().path().c_str());
  // The temporary context is gone at the end of this statement, which brings the finalisations
  // from 3 to 4; the failed initialisation added none.
  EXPECT_NE(comparison_context(), nullptr);
  EXPECT_EQ(log.count("Zentrova: finalize sdk"), 4);
}

TEST_F(ZvrInternal, ManyThreadsCreateCompareAndReleaseWithoutFailures) {
  std::vector<unsigned char> bytes;
  {
    // This context ends with the block, before the threads start; the bytes are a copy that does
    // not depend on it.
    const zvr::context_ptr context = comparison_context();
    bytes = zvr::testing::cartoon_face(context, 70.0f);
  }
  ASSERT_FALSE(bytes.empty());
  log_recorder log(applog::ERROR);
  constexpr int kThreads = 8, kCycles = 500;
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  std::atomic<int> compared{0};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      start.arrive_and_wait();
      for (int i = 0; i < kCycles; ++i) {
        // Every cycle has its own context and objects, so none is shared between threads. The
        // number of live contexts can drop to zero and rise again, which mixes initialisation and
        // finalisation with calls of other threads.
        const zvr::context_ptr context = comparison_context();
        const zvr::face_ptr face = zvr::unflatten_face(context, zvr::testing::as_flat(bytes));
        zvr::gallery_ptr query = zvr::create_gallery(context);
        zvr::gallery_ptr target = zvr::create_gallery(context);
        zvr::add_face(context, query, face.get(), 1, 1);
        zvr::add_face(context, target, face.get(), 1, 1);
        const zvr::matrix_ptr matrix = zvr::compare_galleries(context, query, target);
        zvr::get_face_similarity_score(context, matrix, 1, 1);
        ++compared;
      }
    });
  for (std::thread& t : threads) t.join();
  // 8 threads of 500 cycles give 4000 comparisons.
  EXPECT_EQ(compared, kThreads * kCycles);
  EXPECT_EQ(log.count("Zentrova Exception"), 0) << log.text();
}

}  // namespace zvr_internal_test
