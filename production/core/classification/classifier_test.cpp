/*
 * Checks classifiers from the text of one exemplar up to concurrent use. Files are written into a
 * temporary models directory from face lists and loaded either directly or through a manager.
 * Values are then checked against hand-worked numbers using fake scores, or against a
 * single-threaded run using real comparisons. Exemplar texts can end in "#n", which the parser
 * ignores after the fourth number and the fake scorer reads as the exemplar's number.
 */
#include "production/core/classification/classifier.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <barrier>
#include <clocale>
#include <cmath>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "production/core/classification/classification_test_support.hpp"
#include "production/core/classification/classifier_manager.hpp"
#include "production/core/general/exception_test_support.hpp"
#include "production/core/recognition/gallery.hpp"
#include "production/core/recognition/template_comparison_test_support.hpp"

namespace {

using namespace classification_testing;
using exception_testing::raised;

// The text gives p, w, s, o while the wanted values are listed as s, p, o, w. The first row uses
// four different numbers, so a mix-up of fields would show. The third row shows what strtof
// accepts: blanks before a number, +3e1 = 30 and the hexadecimal 0x1p-2 = 0.25.
TEST(Classifier, ParametersAreReadAsFormattedInputReadsThem) {
  const struct {
    const char* text;
    bool ok;
    Classifier::parameters_t want;  // s, p, o, w
  } rows[] = {
      {"p=1.0,w=0.5,s=0.25,o=2", true, {0.25f, 1.0f, 2.0f, 0.5f}},
      {"p=1,w=1,s=1,o=0;extra", true, {1, 1, 0, 1}},
      {"p= 1.5,w=\t-2,s=+3e1,o=0x1p-2", true, {30, 1.5f, 0.25f, -2}},
      {"p=1,w=2,s=3", false, {}},
      {" p=1,w=1,s=1,o=0", false, {}},
      {"P=1,w=1,s=1,o=0", false, {}},
      {"p=1,w=1,s=,o=0", false, {}},
      {"p=1;w=1,s=1,o=0", false, {}},
      {"", false, {}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    Classifier::parameters_t got{};
    ASSERT_EQ(Classifier::parse_parameters(r.text, got), r.ok);
    // For a refused text only the result is checked, not the contents of got.
    if (!r.ok) continue;
    EXPECT_EQ(got.s, r.want.s);
    EXPECT_EQ(got.p, r.want.p);
    EXPECT_EQ(got.o, r.want.o);
    EXPECT_EQ(got.w, r.want.w);
  }
  // A process locale with a decimal comma changes nothing.
  const std::string saved = std::setlocale(LC_NUMERIC, nullptr);
  // Skipped where this locale is not installed, since setlocale then returns null and changes
  // nothing. Under a decimal comma a locale-dependent read would stop at the '.' in "1.5", and the
  // next literal would not match.
  if (std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr) {
    Classifier::parameters_t got{};
    EXPECT_TRUE(Classifier::parse_parameters("p=1.5,w=1,s=1,o=0", got));
    EXPECT_EQ(got.p, 1.5f);
    // The locale belongs to the whole process, so it is put back for the tests that follow.
    std::setlocale(LC_NUMERIC, saved.c_str());
  }
  EXPECT_EQ(Classifier::kind_word(2), "frontal");
  EXPECT_EQ(Classifier::kind_word(3), "multi-pose");
  EXPECT_EQ(Classifier::kind_word(4), "fast_multi-pose");
  for (int kind : {0, 1, 5, -1}) EXPECT_EQ(Classifier::kind_word(kind), "") << kind;
}

// Exemplar texts followed by "#n": exemplar n scores n + face / 8 through the fake scorer.
std::vector<Object> exemplars_with(const std::vector<std::string>& texts, int kind = 2) {
  std::vector<Object> out;
  for (std::size_t i = 0; i < texts.size(); ++i) out.push_back(face(texts[i], kind));
  return out;
}

// Face ids 1..n, one per exemplar: n = 3 gives 1, 2, 3.
std::vector<int> ids_for(std::size_t n) {
  std::vector<int> ids;
  for (std::size_t i = 0; i < n; ++i) ids.push_back(static_cast<int>(i) + 1);
  return ids;
}

TEST(Classifier, LoadingRefusesWhatItCannotUse) {
  Models_Directory models;
  Recognizer recognizer = recognizer_of(2);
  const auto load = [&](const std::string& name) {
    return Classifier(name, models.path(), "classifiers", &recognizer);
  };
  // Writes under "frontal", the word for kind 2, which is the kind of the recognizer that load
  // uses. Writing the same name again replaces the file.
  const auto write = [&](const std::string& name, const std::vector<std::string>& texts) {
    const std::vector<Object> faces = exemplars_with(texts);
    models.write("frontal", name, gallery_form(faces, ids_for(faces.size())));
  };
  // Text after the fourth number, both "#0" and ";extra#1", must not stop an exemplar from
  // loading.
  write("good", {"p=1,w=2,s=0.5,o=0.25#0", "p=1,w=1,s=1,o=0;extra#1"});
  const Classifier good = load("good");
  EXPECT_EQ(good.recognizer_kind, 2);
  ASSERT_EQ(good.parameters.count(), 2);
  EXPECT_EQ(good.parameters[0].s, 0.5f);
  EXPECT_EQ(good.exemplars->num_objects(), 2);

  // Each row replaces bad.bin and must fail with the same code. In the first row the first
  // exemplar is valid, so the check has to reach the second. "inf" and "nan" parse as numbers and
  // are refused by the finite check, and 1 + -1 gives the zero total.
  const struct {
    const char* what;
    std::vector<std::string> texts;
  } invalid[] = {
      {"three numbers", {"p=1,w=1,s=1,o=0", "p=1,w=2,s=3"}},
      {"a blank before p", {" p=1,w=1,s=1,o=0"}},
      {"an empty text", {""}},
      {"not finite", {"p=1,w=1,s=inf,o=0"}},
      {"not a number", {"p=nan,w=1,s=1,o=0"}},
      {"weights summing to 0", {"p=1,w=1,s=1,o=0", "p=1,w=-1,s=1,o=0"}},
      {"no exemplar", {}},
  };
  for (const auto& r : invalid) {
    SCOPED_TRACE(r.what);
    write("bad", r.texts);
    const Exception e = raised([&] { load("bad"); });
    EXPECT_EQ(e.code(), ERR_INVALID_CLASSIFIER);
    EXPECT_THAT(e.what(), testing::HasSubstr("function Classifier::Classifier()"));
    EXPECT_THAT(e.what(), testing::HasSubstr("classification/classifier.cpp:63"));
  }
  // Names that could leave the directory never reach the file system.
  for (const char* name : {"../good", "a b", "", "good.bin", "x/y"}) {
    EXPECT_EQ(raised([&] { load(name); }).code(), ERR_INVALID_CLASSIFIER) << name;
  }
  // A well-formed name passes the name check and fails only when the file is read, hence the
  // different code.
  EXPECT_EQ(raised([&] { load("missing"); }).code(), ERR_READ_ERROR);

  // The gallery form must index its faces: one id per face, each face in one subject.
  const std::vector<Object> two = exemplars_with({"p=1,w=1,s=1,o=0", "p=1,w=1,s=1,o=0"});
  // Two faces but a single id. The error is raised while the gallery is built from the dictionary
  // and leaves the constructor unchanged, so it is not ERR_INVALID_CLASSIFIER.
  Data_Dictionary short_ids = gallery_form(two, {1, 2});
  Array<int> one_id(1);
  one_id[0] = 1;
  short_ids.set("object_ids", one_id);
  models.write("frontal", "short", short_ids);
  EXPECT_EQ(raised([&] { load("short"); }).code(), ERR_INVALID_VALUE_TYPE);
  Data_Dictionary twice = gallery_form(two, {1, 2});
  Array<Data_Dictionary> subjects;
  twice.get("subjects", subjects);
  Array<int> both(2);
  both[0] = 1;
  both[1] = 2;
  Array<Data_Dictionary> doubled(2);
  doubled[0] = subjects[0];
  doubled[1] = subjects[1];
  // The first subject now lists both faces while the second keeps its own, so one face id occurs
  // in two subjects.
  doubled[0].set("object_ids", both);
  twice.set("subjects", doubled);
  models.write("frontal", "twice", twice);
  EXPECT_EQ(raised([&] { load("twice"); }).code(), ERR_REQUIRES_UNIQ_KEY);
}

// A gallery of faces numbered by id, classified through a matrix with fake scores.
struct Classified {
  // Must stay ahead of gallery, which takes its address during construction.
  Recognizer recognizer = recognizer_of(2);
  Gallery gallery{&recognizer};

  void classify(const Classifier& c) {
    // A new matrix for each call, so every face of the gallery is compared again, including faces
    // that already have a value.
    Classification_Matrix m(c.exemplars, &gallery);
    m.set_block_scorer_for_testing([](const Recognizer&, const Array<const Object*>& rows,
                                      const Array<const Object*>& columns, Sparse_Matrix& block) {
      for (int r = 0; r < rows.size(); ++r)
        for (int col = 0; col < columns.size(); ++col)
          block.set(r, col, fake_score(rows[r], columns[col]));
    });
    // Has to come before classify_gallery, because get_score refuses a face whose column has not
    // been compared.
    m.update();
    c.classify_gallery(gallery, m);
  }
};

TEST(Classifier, ValuesAreTheWeightedMeanOfCalibratedScores) {
  Models_Directory models;
  Classified g;
  // Face 0 scores 3.0 against exemplar #3 and 2.0 / -2.0 against #2 / #-2.
  const std::vector<Object> one = exemplars_with({"p=1,w=2,s=0.5,o=0.25#3"});
  // Exemplar face ids start at 7 here, so a lookup that confused an exemplar's id with its
  // position would fail.
  models.write("frontal", "one", gallery_form(one, {7}));
  const std::vector<Object> two = exemplars_with({"p=1,w=1,s=1,o=0#2", "p=1,w=3,s=1,o=0#-2"});
  models.write("frontal", "two", gallery_form(two, {7, 8}));
  // The last argument is the face id, so this face is object(0) below, under subject 1.
  g.gallery.add_object(face("0", 2), 1, 0);
  g.gallery.add_object(face("0", -1), 2, 1);  // no templates
  g.gallery.add_object(face("0", 3), 3, 2);   // templates of another kind
  g.classify(Classifier("one", models.path(), "classifiers", &g.recognizer));
  g.classify(Classifier("two", models.path(), "classifiers", &g.recognizer));
  // The reference is used again after another face has been added, so the test relies on
  // add_object leaving existing faces in place.
  const Object& scored = *g.gallery.object(0);
  EXPECT_EQ(scored.attribute_scores.at("one"), 1.25f);  // (0.5 x 1 x 3.0 - 0.25) x 2 / 2
  EXPECT_EQ(scored.attribute_scores.at("two"), -1.0f);  // (1 x 2.0 + 3 x -2.0) / 4
  // Faces that are passed over get no entry at all rather than a 0.
  for (int id : {1, 2}) EXPECT_TRUE(g.gallery.object(id)->attribute_scores.empty()) << id;
  EXPECT_TRUE(has_classification(scored, "one"));
  EXPECT_FALSE(has_classification(scored, "One"));

  // A changed file, read again: stored values stay, new faces get the new numbers.
  const std::vector<Object> changed = exemplars_with({"p=1,w=1,s=1,o=0#3"});
  models.write("frontal", "one", gallery_form(changed, {7}));
  g.gallery.add_object(face("8", 2), 4, 3);
  g.classify(Classifier("one", models.path(), "classifiers", &g.recognizer));
  // Computed with the changed file, face 0 would read 1 x 3 - 0 = 3; the old 1.25 shows that an
  // existing value is not replaced.
  EXPECT_EQ(scored.attribute_scores.at("one"), 1.25f);
  EXPECT_EQ(g.gallery.object(3)->attribute_scores.at("one"), 4.0f);  // 3 + 8 / 8
}

TEST(ClassifierManager, LoadsOncePerNameAndKindUntilCleared) {
  Models_Directory models, others;
  Classifier_Manager manager(".", "classifiers");
  // Set before the first load, so nothing is read from the "." given to the constructor.
  manager.set_models_path(models.path());
  Recognizer multi = recognizer_of(3), fast = recognizer_of(4), none = recognizer_of(0);
  const std::vector<Object> exemplars = exemplars_with({"p=1,w=1,s=1,o=0"});
  const std::pair<const char*, recognition::Recognizer_Type> words[] = {
      {"multi-pose", recognition::kMultiPose4},
      {"fast_multi-pose", recognition::kFastMultiPose4},
      {"", recognition::kNone}};
  for (const auto& [word, kind] : words) {
    // One name in three directories: the same classifier name is a separate entry for each
    // recognizer kind.
    models.write(word, "classifier_child", gallery_form(exemplars, {1}, kind));
  }
  const Classifier first = manager.get_classifier("classifier_child", &multi);
  models.remove("multi-pose", "classifier_child");  // a second read would fail
  const Classifier again = manager.get_classifier("classifier_child", &multi);
  // Pointer equality: both copies share one exemplar gallery rather than holding equal ones.
  EXPECT_EQ(again.exemplars, first.exemplars);
  EXPECT_EQ(manager.get_classifier("classifier_child", &fast).recognizer_kind, 4);
  // Kinds without a word read classifiers//<name>.bin.
  EXPECT_EQ(manager.get_classifier("classifier_child", &none).recognizer_kind, 0);
  // Four requests have succeeded so far, but the second multi-pose one was answered from the list.
  EXPECT_EQ(manager.count(), 3);
  // Another case or a trailing blank is another classifier (the blank is refused outright).
  EXPECT_EQ(raised([&] { manager.get_classifier("Classifier_child", &multi); }).code(),
            ERR_READ_ERROR);
  EXPECT_EQ(raised([&] { manager.get_classifier("classifier_child ", &multi); }).code(),
            ERR_INVALID_CLASSIFIER);
  // Neither failed load left an entry behind.
  EXPECT_EQ(manager.count(), 3);

  // A missing file fails each time until it is there.
  EXPECT_EQ(raised([&] { manager.get_classifier("classifier_male", &multi); }).code(),
            ERR_READ_ERROR);
  models.write("multi-pose", "classifier_male",
               gallery_form(exemplars, {1}, recognition::kMultiPose4));
  // Succeeds without any reset after the failure above, because the failure itself was not cached.
  EXPECT_EQ(manager.get_classifier("classifier_male", &multi).name, "classifier_male");

  // Cleared: copies keep their exemplars; the next request reads the new directory.
  const long uses = first.exemplars.use_count();
  // The multi-pose exemplars are held by first, again and the listed entry, so clearing takes the
  // use count from 3 to 2.
  manager.clear();
  EXPECT_EQ(manager.count(), 0);
  EXPECT_EQ(first.exemplars.use_count(), uses - 1);
  EXPECT_EQ(first.exemplars->num_objects(), 1);
  manager.set_models_path(others.path());
  // The old directory still has the fast multi-pose file, so this failure shows both that the list
  // was emptied and that the new path is in use.
  EXPECT_EQ(raised([&] { manager.get_classifier("classifier_child", &fast); }).code(),
            ERR_READ_ERROR);
  others.write("fast_multi-pose", "classifier_child",
               gallery_form(exemplars_with({"p=1,w=1,s=1,o=0", "p=1,w=1,s=1,o=0"}), {1, 2},
                            recognition::kFastMultiPose4));
  // The new file has two exemplars where the old one had one, which tells the two apart.
  EXPECT_EQ(manager.get_classifier("classifier_child", &fast).exemplars->num_objects(), 2);
  // The second call's arguments are ignored, so both return the same object. The first instance()
  // call in the process also installs the manager as the galleries' classification.
  EXPECT_EQ(Classifier_Manager::instance("a", "b"), Classifier_Manager::instance("c", "d"));
}

// Eight threads each classify a gallery of their own through one manager, with real template
// comparisons; every thread's values equal those of a lone run.
TEST(ClassifierManager, ThreadsClassifyTheirOwnGalleriesAtOnce) {
  // A fixed seed gives the same models and faces on each run.
  std::mt19937 rng(5);
  const random_models_t models(rng, {compare_testing::kSymmetricModel});
  const std::vector<const Recognition_Model*>& pointers = models.pointers;
  const auto recognizer = [&](int workers) {
    Array<const Recognition_Model*> list(1);
    list[0] = pointers[0];
    Recognizer r(Recognition_Model_Group(list, recognition::kCustom), 0, false);
    // With 0 workers no pool is created here, so one helper covers runs with and without one.
    if (workers > 0) r.pool = Worker_Pool::create(workers);
    return r;
  };
  std::vector<Object> exemplars = compare_testing::random_faces(pointers, 5, rng);
  for (std::size_t i = 0; i < exemplars.size(); ++i) {
    // Weights 1 to 5 differ, so pairing a score with the wrong exemplar's parameters would change
    // the mean; each score k contributes w x (0.5 k - 0.125), and the divisor is 15.
    exemplars[i].string = "p=1,w=" + std::to_string(i + 1) + ",s=0.5,o=0.125";
  }
  Models_Directory directory;
  // The empty word puts the file directly in the classifier directory, where a kCustom recognizer
  // looks for it.
  directory.write("", "classifier_child",
                  gallery_form(exemplars, ids_for(exemplars.size()), recognition::kCustom));
  const std::vector<Object> faces = compare_testing::random_faces(pointers, 30, rng);

  // Recognizer, gallery and matrix are local to each call; only the manager and the exemplars it
  // hands out are shared. The recognizer that triggers the load may be gone while other threads
  // still use the exemplars, which is possible because the classifier keeps its own recognizer
  // copy.
  const auto run = [&](Classifier_Manager& manager, int workers) {
    Recognizer r = recognizer(workers);
    Gallery gallery(&r);
    for (int i = 0; i < 30; ++i) gallery.add_object(faces[i], i, i);
    const Classifier c = manager.get_classifier("classifier_child", &r);
    Classification_Matrix m(c.exemplars, &gallery);
    m.update();
    c.classify_gallery(gallery, m);
    std::vector<float> values;
    for (int i = 0; i < 30; ++i) {
      const auto& scores = gallery.object(i)->attribute_scores;
      // NAN stands for a face without a value, so missing values can be compared between runs as
      // well.
      values.push_back(scores.count("classifier_child") ? scores.at("classifier_child") : NAN);
    }
    return values;
  };
  Classifier_Manager lone(directory.path(), "classifiers");
  const std::vector<float> expected = run(lone, 0);
  int valued = 0;
  for (float v : expected) valued += !std::isnan(v);
  // Keeps the comparison below from passing on faces that mostly have no value.
  EXPECT_GT(valued, 20);

  Classifier_Manager shared(directory.path(), "classifiers");
  // t % 3 mixes pool sizes: threads 0, 3 and 6 have no pool, 1, 4 and 7 have one worker, and 2 and
  // 5 have two. The size must not affect the values.
  const std::vector<std::vector<float>> got =
      run_on_threads(8, [&](int t) { return run(shared, t % 3); });
  // Eight simultaneous requests for one name and kind end in a single entry.
  EXPECT_EQ(shared.count(), 1);
  for (int t = 0; t < 8; ++t) {
    for (int i = 0; i < 30; ++i) {
      // Tested separately because NAN never compares equal, not even to itself.
      if (std::isnan(expected[i])) {
        EXPECT_TRUE(std::isnan(got[t][i])) << t << ", " << i;
      } else {
        // Exact equality is expected because each run adds the same exemplar terms in the same
        // order.
        EXPECT_EQ(got[t][i], expected[i]) << t << ", " << i;
      }
    }
  }
}

}  // namespace
