/*
 * Checks the stored form of a gallery by writing it, reading it back, decoding it independently
 * and damaging it. fill builds the sample gallery, whose scores come from a small table instead of
 * real templates. The round trip compares the read gallery with the original, then makes further
 * comparisons throw, so that cluster answers must come from the stored levels. The golden test
 * fixes the exact bytes and key names, and the last test changes one part of a good form at a time
 * to reach the reader's checks.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cmake/test_tree.hpp"
#include "production/core/general/exception.hpp"
#include "production/core/general/exception_test_support.hpp"
#include "production/core/recognition/data_form_test_support.hpp"
#include "production/core/recognition/gallery.hpp"
#include "production/core/recognition/similarity_matrix.hpp"
#include "production/core/recognition/similarity_matrix_test_support.hpp"

namespace gallery_dictionary_test {

using exception_testing::raised;
using namespace similarity_testing;
using data_form_testing::Decoder;
using data_form_testing::encode;
using Ids = std::vector<int>;

std::string golden_path(const std::string& name) {
  return td_tree::source_dir() + "/production/core/recognition/testdata/" + name;
}

// Turned into a vector so that expectations can be written as brace lists; array_of goes the other
// way.
Ids ids(const Array<int>& a) { return Ids(a.begin(), a.end()); }

Array<int> array_of(const Ids& v) {
  Array<int> out(static_cast<int>(v.size()));
  std::copy(v.begin(), v.end(), out.begin());
  return out;
}

// Keys are face numbers, not gallery face ids: the 9 for faces 1 and 2 is read back below as
// get_score(10, 20).
const score_table_t kScores = {{{1, 2}, 9}, {{1, 3}, 2}, {{2, 3}, 1}, {{3, 4}, 6}, {{4, 5}, -4}};

// Faces 1..5 (5 without templates) under ids 10..50; subjects 7 {1, 2}, 8 {3}, 9 {4, 5} after
// face 6 was added and removed; marks, strings and the clustering computed.
void fill(Gallery& g) {
  // Has to be in place before cluster(1) below, the call that needs scores.
  g.self_similarity_matrix().set_block_scorer_for_testing(table_scorer(kScores));
  // The adding order 1, 3, 2, 4, 6, 5 gives internal ids 0 to 5. Removing face 60 then drops id 4,
  // which leaves 0, 1, 2, 3, 5 with 6 as the next id, so face order, face numbers and internal ids
  // all differ.
  for (auto [f, s] : {std::pair{1, 7}, {3, 8}, {2, 7}, {4, 9}, {6, 9}, {5, 9}}) {
    g.add_object(face(f, f != 5), s, f * 10);
  }
  g.remove_object(60);
  g.set_subject_string(7, "seven");
  g.set_subject_diff(9, 7);
  g.set_string("the gallery");
  // Comes last, since adding or removing faces and setting marks would make the computed levels
  // stale again.
  g.cluster(1);
}

// Every cluster answer of aggressiveness 0..10.
std::vector<std::vector<Ids>> all_clusters(Gallery& g) {
  std::vector<std::vector<Ids>> out;
  // Aggressiveness 0 lists the subjects without the cached levels; 1 to 10 read them.
  for (int k = 0; k <= 10; ++k) {
    out.emplace_back();
    for (const Array<int>& c : g.cluster(k)) out.back().push_back(ids(c));
  }
  return out;
}

// Any attempt to score faces now throws, so a test that still passes has used only scores and
// levels already held.
void refuse_comparisons(Gallery& g) {
  g.self_similarity_matrix().set_block_scorer_for_testing(
      [](const Recognizer&, const Array<const Object*>&, const Array<const Object*>&,
         Sparse_Matrix&, bool) { throw std::runtime_error("compared"); });
}

// Galleries keep a pointer to this recognizer. As a fixture member it outlives the ones made
// inside the test bodies.
struct GalleryDictionaryTest : ::testing::Test {
  Recognizer recognizer = recognizer_of(recognition::kFrontal22B);
};

TEST_F(GalleryDictionaryTest, RoundTripKeepsEverythingAndAnswersClustersFromTheStoredLevels) {
  Gallery original(&recognizer);
  fill(original);
  const Data_Dictionary form = original.to_data_dictionary();
  Gallery read(form, &recognizer);
  EXPECT_EQ(ids(read.object_ids()), (Ids{10, 30, 20, 40, 50}));
  EXPECT_EQ(ids(read.get_internal_ids()), (Ids{0, 1, 2, 3, 5}));
  EXPECT_EQ(read.next_internal_id(), 6);
  EXPECT_EQ(ids(read.get_subject_ids()), (Ids{7, 8, 9}));
  EXPECT_EQ(ids(read.get_object_ids_for_subject(9)), (Ids{40, 50}));
  EXPECT_EQ(read.get_subject_string(7), "seven");
  EXPECT_EQ(ids(read.get_subject_diffs(7)), Ids{9});
  EXPECT_EQ(read.string(), "the gallery");
  // Face 5 was added last and sits behind the gap left by face 6, so this shows that ids and faces
  // were paired correctly.
  EXPECT_EQ(read.object(50)->string, "5");
  EXPECT_TRUE(read.clusters_current());
  EXPECT_TRUE(read.self_similarity_matrix().is_current());
  EXPECT_EQ(read.self_similarity_matrix().get_score(10, 20), 9.0f);

  refuse_comparisons(read);
  refuse_comparisons(original);
  EXPECT_EQ(all_clusters(read), all_clusters(original));
  // Encoded after the cluster calls, so it also shows that answering from current levels leaves
  // the form unchanged.
  EXPECT_EQ(encode(read.to_data_dictionary()), encode(form));
}

TEST_F(GalleryDictionaryTest, GoldenFormIsReproducedAndReadByAnIndependentDecoder) {
  Gallery g(&recognizer);
  fill(g);
  const std::string bytes = encode(g.to_data_dictionary());
  EXPECT_EQ(bytes, data_form_testing::golden(golden_path("gallery.data"), bytes));

  const auto top = Decoder(bytes).decode();
  // The writer sets ten top-level keys; adding or dropping one has to change this count and the
  // golden file.
  EXPECT_EQ(top.dict.size(), 10u);
  EXPECT_EQ(top["object_ids"].ints, (std::vector<int>{10, 30, 20, 40, 50}));
  EXPECT_EQ(top["next_internal_id"].i, 6);
  EXPECT_EQ(top["string"].text, "the gallery");
  EXPECT_EQ(top["clusters_current"].i, 1);
  // Clustering made the levels current but left this flag set: the two are independent, and the
  // group's flag has its own reset.
  EXPECT_EQ(top["multi_gallery_clustering_dirty"].i, 1);
  // The mark was set as 9, 7 and is stored with the smaller id first.
  EXPECT_EQ(top["subject_diffs"]["diffs"].ints, (std::vector<int>{7, 9}));
  ASSERT_EQ(top["subjects"].dicts.size(), 3u);
  const auto& first = top["subjects"].dicts[0];
  EXPECT_EQ(first.at("subject_id").i, 7);
  EXPECT_EQ(first.at("object_ids").ints, (std::vector<int>{10, 20}));
  EXPECT_EQ(first.at("string").text, "seven");
  ASSERT_EQ(top["object_list"]["objects"].dicts.size(), 5u);
  // The stored id is the internal one, so the fifth face carries 5 and not its position, 4.
  EXPECT_EQ(top["object_list"]["objects"].dicts[4].at("id").i, 5);
  const auto& matrix = top["self_similarity_matrix"];
  EXPECT_EQ(matrix["recognizer_name"].text, "frontal_22_b");
  EXPECT_EQ(matrix["self_similarity_matrix"].i, 1);
  EXPECT_EQ(matrix["query_row_internal_id_list"].ints, (std::vector<int>{0, 1, 2, 3, 5}));
  EXPECT_FALSE(matrix.has("target_col_internal_id_list"));
  // Three subjects allow at most two merges, yet a level is stored for each aggressiveness from 1
  // to 10.
  EXPECT_EQ(top["clusters"]["log_levels"].dicts.size(), 10u);

  // A fresh gallery.
  Gallery fresh(&recognizer);
  const auto empty = Decoder(encode(fresh.to_data_dictionary())).decode();
  EXPECT_TRUE(empty["object_list"]["objects"].dicts.empty());
  EXPECT_TRUE(empty["object_ids"].ints.empty());
  EXPECT_EQ(empty["next_internal_id"].i, 0);
  EXPECT_TRUE(empty["subjects"].dicts.empty());
  EXPECT_TRUE(empty["subject_diffs"]["diffs"].ints.empty());
  EXPECT_EQ(empty["string"].text, "");
  EXPECT_EQ(empty["clusters_current"].i, 0);
  EXPECT_EQ(empty["multi_gallery_clustering_dirty"].i, 1);
}

// Each check of the reader on a form doctored in one place.
TEST_F(GalleryDictionaryTest, DoctoredFormsAreRefusedOrRepaired) {
  Gallery original(&recognizer);
  fill(original);
  const Data_Dictionary form = original.to_data_dictionary();
  // Returns the stored subjects with the member list of one replaced. Index 1 is subject 8, which
  // holds face 30, and index 2 is subject 9, which holds 40 and 50.
  const auto subjects_with = [&](int index, const Ids& faces) {
    Array<Data_Dictionary> list;
    form.get("subjects", list);
    Array<Data_Dictionary> copy(list.size());
    for (int i = 0; i < list.size(); ++i) copy[i] = list[i];
    copy[index].set("object_ids", array_of(faces));
    return copy;
  };
  struct case_t {
    const char* what;
    std::function<void(Data_Dictionary&)> doctor;
    int code;
  };
  const case_t refused[] = {
      {"an id short",
       [](Data_Dictionary& d) {
         d.set("object_ids", array_of({10, 30, 20, 40}));
       },
       ERR_INVALID_VALUE_TYPE},
      {"an id twice",
       [](Data_Dictionary& d) {
         // The second 10 comes last, when four faces are already in the gallery, so this also runs
         // the constructor's clean-up.
         d.set("object_ids", array_of({10, 30, 20, 40, 10}));
       },
       ERR_REQUIRES_UNIQ_KEY},
      {"a subject names an absent face",
       [&](Data_Dictionary& d) {
         d.set("subjects", subjects_with(1, {30, 99}));
       },
       ERR_INVALID_VALUE_TYPE},
      {"a face in two subjects",
       [&](Data_Dictionary& d) {
         // Subject 8 takes face 40 first, and the refusal comes when subject 9 names it again.
         d.set("subjects", subjects_with(1, {30, 40}));
       },
       ERR_REQUIRES_UNIQ_KEY},
      {"a face in no subject",
       [&](Data_Dictionary& d) { d.set("subjects", subjects_with(2, {40})); },
       ERR_INVALID_VALUE_TYPE},
      {"a subject without faces",
       [&](Data_Dictionary& d) { d.set("subjects", subjects_with(1, {})); },
       ERR_SUBJECT_ID_NOT_FOUND},
      {"no string", [](Data_Dictionary& d) { d.set("string", 3); }, ERR_INVALID_VALUE_TYPE},
      {"another recognizer",
       [](Data_Dictionary& d) {
         // The matrix form is nested, so it is taken out, changed and put back.
         Data_Dictionary m;
         d.get("self_similarity_matrix", m);
         m.set("recognizer_name", "multi_pose4");
         d.set("self_similarity_matrix", m);
       },
       ERR_RECOGNITION_JOBS_CANNOT_BE_DIFFERENT},
  };
  for (const case_t& c : refused) {
    // Each case starts from the good form, so its error comes from its own change.
    Data_Dictionary doctored = form;
    c.doctor(doctored);
    EXPECT_EQ(raised([&] { Gallery g(doctored, &recognizer); }).code(), c.code) << c.what;
  }
  // The reader's first lookup, the face list, already fails.
  EXPECT_EQ(raised([&] { Gallery g(Data_Dictionary(), &recognizer); }).code(), ERR_KEY_NOT_FOUND);

  // Marks of absent subjects are dropped; levels that do not partition the subjects are
  // not current; "sdk_version" changes nothing.
  Data_Dictionary marks;
  // The list is flat, two ids to a mark: 7 with 9 is kept, and 8 with 77 is dropped because
  // subject 77 does not exist.
  Array<int> diffs = array_of({7, 9, 8, 77});
  marks.set("diffs", diffs);
  Data_Dictionary doctored = form;
  doctored.set("subject_diffs", marks);
  doctored.set("sdk_version", "5.2.2");
  Gallery repaired(doctored, &recognizer);
  EXPECT_EQ(repaired.subject_diffs().get_diff_pairs().size(), 1);
  EXPECT_TRUE(repaired.clusters_current());
  Data_Dictionary few_levels = original.to_data_dictionary();
  Gallery three(&recognizer);
  // Despite its name this gallery holds two subjects, 1 and 2, with one face each.
  for (int s : {1, 2}) three.add_object(face(s), s, s);
  three.self_similarity_matrix().set_block_scorer_for_testing(table_scorer(kScores));
  three.cluster(1);
  Data_Dictionary levels;
  three.to_data_dictionary().get("clusters", levels);
  few_levels.set("clusters", levels);  // the levels of two subjects for three
  Gallery stale(few_levels, &recognizer);
  // The stored flag still says current; the reader overrules it because the levels do not fit the
  // three subjects.
  EXPECT_FALSE(stale.clusters_current());
}

}  // namespace gallery_dictionary_test
