// The recognition state, the clustering of people and of unidentified faces, and the loads, on a
// real library and the face library with its tiny test models (any two faces with templates
// score 20; a face without a template scores -500 against any face).
#include <gtest/gtest.h>

#include <boost/thread/thread.hpp>
#include <chrono>
#include <functional>
#include <latch>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "TDEngine/faces/face_matching.hpp"
#include "TDEngine/faces/recognition_changes.hpp"
#include "TDEngine/faces/recognition_test_fixture.hpp"

namespace recognition_test {

TEST(RecognitionBound, TenPerMibBetween5000And20000) {
  zvr::testing::log_recorder log;
  const struct {
    std::uint32_t mib;
    unsigned bound;
  } cases[] = {{0, 5000},     {256, 5000},   {499, 5000},         {1024, 10240},
               {2000, 20000}, {4096, 20000}, {0xFFFFFFFFu, 20000}};
  for (const auto& c : cases) EXPECT_EQ(FR::max_unknown_faces(c.mib), c.bound) << c.mib;
  EXPECT_EQ(log.count("FaceRecognition: max unknown faces: 10240"), 1) << log.text();
}

TEST_F(Recognition, LoadingFacesWithTemplatesReportsAndExcludesTheOthers) {
  photo(1, "2020-01-01 00:00:00", "2019-05-05 00:00:00");
  photo(2, "2020-02-02 00:00:00");
  photo(3, "");
  photo(4, "not-a-date-time");
  face(10, 1);
  face(11, 2, kind::good, std::nullopt, std::nullopt, 4);
  face(12, 3, kind::none);
  face(9, 3, kind::none);
  face(8, 4);
  {
    zvr::testing::log_recorder log;
    std::set<FaceId> ids{FaceId(10), FaceId(11)};
    dba::shared_transaction tr(db_);
    const auto loaded = FR::load_faces_with_templates(db_, ids);
    EXPECT_TRUE(ids.empty());
    EXPECT_EQ(loaded->row_count, 2u);
    EXPECT_EQ(log.count("no zvr template"), 0);
    EXPECT_EQ(log.count("UPDATE"), 0) << log.text();
    using boost::posix_time::time_from_string;
    EXPECT_EQ(loaded->date_map.at(ImageId(1)), time_from_string("2019-05-05 00:00:00"));
    EXPECT_EQ(loaded->date_map.at(ImageId(2)), time_from_string("2020-02-02 00:00:00"));
  }
  zvr::testing::log_recorder log;
  std::set<FaceId> ids{FaceId(12), FaceId(9), FaceId(10), FaceId(8)};
  std::shared_ptr<FR::loaded_faces> loaded;
  {
    dba::upgrade_transaction tr(db_);  // as the clustering holds it
    loaded = FR::load_faces_with_templates(db_, ids);
  }
  EXPECT_EQ(ids, (std::set<FaceId>{FaceId(9), FaceId(12)}));
  EXPECT_EQ(log.count("no zvr template found for faces: 9 12"), 1) << log.text();
  // A photo without a usable date still has its place: the earliest.
  for (int image : {3, 4})
    EXPECT_EQ(loaded->date_map.at(ImageId(image)),
              boost::posix_time::ptime(boost::posix_time::min_date_time));
  EXPECT_EQ(query("SELECT faceid, quote(dirty_sem) FROM faces ORDER BY faceid"),
            "8|0\n9|NULL\n10|0\n11|4\n12|NULL\n");
}

TEST_F(Recognition, StateKeepsIndexAndDateOrderWithItsFaces) {
  photo(1, "2020-03-01 00:00:00");
  photo(2, "2020-01-01 00:00:00", "2020-05-01 00:00:00");
  photo(3, "2020-03-01 00:00:00");
  cluster_row(7);
  face(10, 1, kind::good, std::nullopt, 7);
  face(11, 1);
  face(12, 2);
  face(13, 3);
  face(14, 3, kind::damaged);
  FR::internal state(db_, 100);
  FR::job_runner runner;
  zvr::testing::log_recorder log;
  const FR::face_list added =
      load_and_add(state, runner, {FaceId(10), FaceId(12), FaceId(13), FaceId(14)});
  EXPECT_EQ(added.size(), 3u);
  EXPECT_EQ(log.count("damaged zvr template of face 14"), 1) << log.text();
  expect_consistent(state);
  // Photo 2 goes by its original date; 1 and 3 share a date in the order they came.
  std::vector<std::int64_t> order;
  for (const auto& [date, image] : state.images_by_date) order.push_back(image->id.value);
  EXPECT_EQ(order, (std::vector<std::int64_t>{1, 3, 2}));
  EXPECT_EQ(state.images.at(ImageId(1)).faces.at(FaceId(10)).cluster_id, ClusterId(7));

  // Adding to a photo in memory leaves the date order alone.
  const auto entry = *state.images.at(ImageId(1)).date_entry;
  load_and_add(state, runner, {FaceId(11)});
  EXPECT_EQ(*state.images.at(ImageId(1)).date_entry, entry);
  EXPECT_EQ(state.images_by_date.size(), 3u);
  EXPECT_FALSE(state.images.at(ImageId(1)).faces.at(FaceId(11)).cluster_id);
  expect_consistent(state);

  state.remove_face(FaceId(99));  // not in memory
  state.remove_face(FaceId(10));
  EXPECT_EQ(state.images.count(ImageId(1)), 1u);
  state.remove_face(FaceId(11));  // the photo's last face takes the photo along
  EXPECT_EQ(state.images.count(ImageId(1)), 0u);
  expect_consistent(state);
  state.remove_image(ImageId(2));
  state.remove_image(ImageId(2));
  EXPECT_EQ(state.m_image_by_face.size(), 1u);
  expect_consistent(state);
}

TEST_F(Recognition, WorkerContextIsMadeOncePerThread) {
  FR::job_runner runner;
  zvr::testing::log_recorder log;
  FR::context_ptr first, second;
  on_worker(runner, [&](const FR::context_ptr& c) { first = c; });
  on_worker(runner, [&](const FR::context_ptr& c) { second = c; });
  EXPECT_EQ(first, second);
  EXPECT_EQ(log.count("FaceRecognition: zvr context"), 1);
  EXPECT_EQ(log.count("FaceRecognition: initialize zvr (done)"), 1);
}

// Person clustering over real galleries: faces with templates link (20), bare faces stay alone.
TEST_F(Recognition, ClusteringAPerson) {
  FR::job_runner runner;
  const templates& t = templates::get();
  const auto faces_of = [&](std::initializer_list<std::pair<int, kind>> list) {
    FR::face_templates faces;
    for (const auto& [id, k] : list)
      faces[FaceId(id)] = k == kind::good ? t.good : k == kind::bare ? t.bare : t.damaged;
    return faces;
  };
  const auto cluster_sets = [](const FR::person_record& p) {
    std::vector<std::set<FaceId>> sets;
    for (const auto& [ids, gallery] : p.clusters) sets.push_back(ids);
    return sets;
  };

  on_worker(runner, [&](const FR::context_ptr& c) {
    FR::person_record one;
    EXPECT_TRUE(FR::cluster_person(one, c, faces_of({{5, kind::good}}), PersonId(1)));
    EXPECT_EQ(one.thumb_id, FaceId(5));
    EXPECT_EQ(cluster_sets(one), (std::vector<std::set<FaceId>>{{FaceId(5)}}));

    // Equal sizes: the cluster whose last representative has the smaller id.
    FR::person_record pair;
    EXPECT_TRUE(
        FR::cluster_person(pair, c, faces_of({{8, kind::bare}, {3, kind::bare}}), PersonId(2)));
    EXPECT_EQ(pair.thumb_id, FaceId(3));
    EXPECT_EQ(pair.clusters.size(), 2u);
    // The same groups again: no change, though the galleries are new.
    EXPECT_FALSE(
        FR::cluster_person(pair, c, faces_of({{8, kind::bare}, {3, kind::bare}}), PersonId(2)));

    // 25 faces of one identity: one cluster of 20 representatives; the thumb is the last.
    FR::face_templates many;
    for (int id = 100; id < 125; ++id) many[FaceId(id)] = t.good;
    many[FaceId(7)] = t.bare;  // a second "identity" of one face
    FR::person_record big;
    zvr::testing::log_recorder log;
    EXPECT_TRUE(FR::cluster_person(big, c, many, PersonId(3)));
    EXPECT_EQ(log.count("clustering person 3 with 26 faces"), 1) << log.text();
    EXPECT_EQ(log.count("person 3 has 2 clusters"), 1) << log.text();
    ASSERT_EQ(big.clusters.size(), 2u);
    std::set<FaceId> reps;
    for (const auto& [ids, gallery] : big.clusters)
      if (ids.size() > 1) {
        reps = ids;
        EXPECT_EQ(zvr::get_num_faces(c, gallery), 20);
      }
    EXPECT_EQ(reps.size(), 20u);
    EXPECT_TRUE(reps.count(big.thumb_id)) << big.thumb_id.value;
    EXPECT_EQ(big.clustered_faces.size(), 26u);

    // A template the library cannot read: WARNING, the face stays out of the clusters.
    log.clear();
    FR::person_record hurt;
    FR::cluster_person(hurt, c, faces_of({{1, kind::good}, {2, kind::damaged}, {3, kind::good}}),
                       PersonId(4));
    EXPECT_EQ(log.count("damaged zvr template of face 2"), 1) << log.text();
    EXPECT_EQ(cluster_sets(hurt), (std::vector<std::set<FaceId>>{{FaceId(1), FaceId(3)}}));
    EXPECT_EQ(hurt.clustered_faces, (std::set<FaceId>{FaceId(1), FaceId(3)}));
  });
}

TEST_F(Recognition, PairScoreOfRealGalleries) {
  photo(1);
  face(1, 1);
  face(2, 1);
  face(3, 1, kind::bare);
  FR::internal state(db_, 100);
  FR::job_runner runner;
  const FR::face_list f = load_and_add(state, runner, {FaceId(1), FaceId(2), FaceId(3)});
  on_worker(runner, [&](const FR::context_ptr& c) {
    EXPECT_EQ(FR::face_pair_score(c, *f[0], *f[1]), 20.0f);
    EXPECT_FALSE(FR::face_pair_score(c, *f[0], *f[2]));
  });
  for (const auto& [raw, linked] : {std::pair{2.99f, false}, {3.0f, true}, {-500.0f, false}})
    EXPECT_EQ(Logic::linking_score(raw).has_value(), linked) << raw;
}

// Faces of a hand-made photo, scored by a table: (face to cluster, other face) → raw score.
struct table_fixture {
  std::map<std::pair<std::int64_t, std::int64_t>, float> scores;
  std::vector<std::pair<std::int64_t, std::int64_t>> asked;
  std::map<FaceId, FR::image_record*> index;

  FR::pair_scorer scorer() {
    return [this](FR::face_record& g, FR::face_record& f) -> std::optional<float> {
      const auto key = std::pair{Logic::face_id_of(g).value, Logic::face_id_of(f).value};
      asked.push_back(key);
      const auto it = scores.find(key);
      return Logic::linking_score(it == scores.end() ? -10.0f : it->second);
    };
  }
  // A face record of `image` with an index entry (the walk reads face ids through it).
  FR::face_record& add(FR::image_record& image, std::int64_t id,
                       std::optional<std::int64_t> cluster) {
    FR::face_record& f = image.faces[FaceId(id)];
    f.index = index.emplace(FaceId(id), &image).first;
    if (cluster) f.cluster_id = ClusterId(*cluster);
    return f;
  }
};

TEST(RecognitionLinking, LinkWithImageRules) {
  table_fixture t;
  FR::image_record other, own;
  t.add(other, 20, 100);
  t.add(other, 21, 100);           // same cluster: considered once
  t.add(other, 22, std::nullopt);  // skipped
  t.add(other, 23, 200);
  t.add(other, 24, 300);
  t.add(other, 25, 400);
  FR::face_record& a = t.add(own, 1, std::nullopt);
  FR::face_record& b = t.add(own, 2, std::nullopt);
  t.scores = {{{1, 20}, 2.99f}, {{2, 20}, 3.0f}, {{1, 23}, 5}, {{2, 23}, 5}, {{2, 24}, 9}};
  FR::face_list to_cluster{&a, &b};
  std::set<ClusterId> seen{ClusterId(300)};  // e.g. a cluster of the photo's own faces
  const FR::link_result r = FR::link_with_image(t.scorer(), other.faces, to_cluster, seen);
  EXPECT_TRUE(r.go_on);
  // 100 → b (2.99 does not link a); 200 → a; both clustered before 300/400 are compared.
  EXPECT_EQ(a.cluster_id, ClusterId(200));
  EXPECT_EQ(b.cluster_id, ClusterId(100));
  EXPECT_EQ(r.count, 2u);
  EXPECT_EQ(seen, (std::set<ClusterId>{ClusterId(100), ClusterId(200), ClusterId(300)}));
  EXPECT_EQ(t.asked,
            (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 20}, {2, 20}, {1, 23}}));

  // Nothing left to cluster: the walk stops.
  EXPECT_FALSE(FR::link_with_image(t.scorer(), other.faces, to_cluster, seen).go_on);
}

TEST_F(Recognition, WalkVisitsOlderAndNewerInTurnAndStopsAt1000Clusters) {
  FR::internal state(db_, 100);
  table_fixture t;
  const auto day = [](int d) {
    return boost::posix_time::ptime(boost::gregorian::date(2020, 1, 1) + boost::gregorian::days(d));
  };
  // Photos on days 0..6, photo 3 in the middle; each other photo one face of its own cluster.
  for (int d = 0; d < 7; ++d) {
    FR::image_record& image = *state.add_image(ImageId(d), day(d)).first;
    if (d != 3) t.add(image, 100 + d, 1000 + d);
  }
  FR::face_record& mine = t.add(state.images.at(ImageId(3)), 1, std::nullopt);
  FR::face_list to_cluster{&mine};
  std::set<ClusterId> seen;
  EXPECT_EQ(
      Logic::walk_neighbours(state, state.images.at(ImageId(3)), to_cluster, seen, t.scorer()), 6u);
  std::vector<std::int64_t> visited;
  for (const auto& [g, f] : t.asked) visited.push_back(f - 100);
  EXPECT_EQ(visited, (std::vector<std::int64_t>{2, 4, 1, 5, 0, 6}));
  EXPECT_FALSE(mine.cluster_id);

  // A link ends the walk.
  t.asked.clear();
  seen.clear();
  t.scores[{1, 105}] = 4;
  Logic::walk_neighbours(state, state.images.at(ImageId(3)), to_cluster, seen, t.scorer());
  EXPECT_EQ(mine.cluster_id, ClusterId(1005));
  EXPECT_EQ(t.asked.size(), 4u);

  // 1,200 older photos of one cluster each: the walk stops at 1,000.
  FR::internal crowd(db_, 100);
  table_fixture c;
  for (int d = 0; d < 1200; ++d)
    c.add(*crowd.add_image(ImageId(d), day(d)).first, 10000 + d, 10000 + d);
  FR::image_record& last = *crowd.add_image(ImageId(5000), day(5000)).first;
  FR::face_record& lone = c.add(last, 1, std::nullopt);
  FR::face_list single{&lone};
  EXPECT_EQ(Logic::walk_neighbours(crowd, last, single, seen, c.scorer()), 1000u);
  EXPECT_EQ(c.asked.size(), 1000u);
  EXPECT_EQ(c.asked.back().second, 10000 + 200);  // nearest first
}

TEST_F(Recognition, PhotoClusteringLinksNeighboursAndWritesNewClusters) {
  photo(1, "2020-01-01 00:00:00");
  photo(2, "2020-01-02 00:00:00");
  photo(3, "2020-01-03 00:00:00");
  face(10, 1);
  face(20, 2);
  face(21, 2, kind::bare);
  face(30, 3);
  face(31, 3);
  FR::internal state(db_, 100);
  FR::job_runner runner;
  zvr::testing::log_recorder log;

  // A photo alone gets a new cluster row, counted once its face refers to it.
  cluster_photo(state, runner, 1);
  EXPECT_EQ(query("SELECT clusterid, face_count FROM face_clusters"), "1|1\n");
  EXPECT_EQ(query("SELECT faceid, clusterid FROM faces ORDER BY faceid"),
            "10|1\n20|\n21|\n30|\n31|\n");
  EXPECT_EQ(log.count("FaceRecognition: clustering 1 faces"), 1) << log.text();

  // The like face joins the neighbour's cluster; the unlike one gets its own.
  cluster_photo(state, runner, 2);
  EXPECT_EQ(query("SELECT faceid, clusterid FROM faces ORDER BY faceid"),
            "10|1\n20|1\n21|2\n30|\n31|\n");

  // Two like faces of one photo: only the first joins cluster 1, the other has its own.
  cluster_photo(state, runner, 3);
  EXPECT_EQ(query("SELECT faceid, clusterid FROM faces ORDER BY faceid"),
            "10|1\n20|1\n21|2\n30|1\n31|3\n");
  EXPECT_EQ(query("SELECT clusterid, face_count FROM face_clusters ORDER BY 1"), "1|3\n2|1\n3|1\n");
  expect_consistent(state);

  // Nothing left to cluster; a photo without a row.
  log.clear();
  cluster_photo(state, runner, 3);
  EXPECT_EQ(log.count("FaceRecognition: image 3 has no faces that need clustering"), 1);
  cluster_photo(state, runner, 77);
  EXPECT_EQ(log.count("FaceRecognition: image 77 has no faces (during clustering)"), 1);
  EXPECT_EQ(log.count("FaceRecognition: image 77 record not found (during clustering)"), 1);
  EXPECT_EQ(state.images.count(ImageId(77)), 0u);
  EXPECT_EQ(log.count("clustering done"), 0);

  // A photo whose only face has a template the library refuses: left out, face excluded.
  photo(4, "2020-01-04 00:00:00");
  face(40, 4, kind::damaged);
  cluster_photo(state, runner, 4);
  EXPECT_EQ(log.count("damaged zvr template of face 40"), 1) << log.text();
  EXPECT_EQ(state.images.count(ImageId(4)), 0u);
  EXPECT_EQ(query("SELECT quote(dirty_sem), quote(clusterid) FROM faces WHERE faceid = 40"),
            "NULL|NULL\n");
  expect_consistent(state);
}

TEST_F(Recognition, UnidentifiedLoadBuildsTheNewestWithinTheBound) {
  cluster_row(50, 1);
  cluster_row(51, 0);
  for (int i = 1; i <= 15; ++i) photo(i, i == 4 ? "" : "2020-01-01 00:00:00");
  for (int i = 1; i <= 15; ++i)
    face(100 + i, i, kind::good, std::nullopt,
         i == 14 ? std::optional<std::int64_t>(50) : std::nullopt);
  face(200, 15, kind::none);  // no template: not built
  person(9);
  face(300, 15, kind::good, 9);                              // named: not unidentified
  face(301, 15, kind::good, std::nullopt, std::nullopt, 2);  // still to be processed
  FR::internal state(db_, 10);
  FR::job_runner runner;
  auto work = [&] {
    dba::shared_transaction tr(db_);
    return std::make_shared<FR::internal::load_unidentified_work>(state, runner, tr);
  };
  zvr::testing::log_recorder log;
  const auto read = work();
  // The bound counts faces still to be processed too: photo 15 holds three, so the eleventh
  // newest face is on photo 7.
  EXPECT_EQ(log.count("limiting to unidentified faces with image id > 7"), 1) << log.text();
  EXPECT_EQ(read->face_image_map.size(), 16u);
  EXPECT_EQ(read->templates.size(), 8u);
  EXPECT_EQ(read->templates.begin()->first, FaceId(108));
  EXPECT_EQ(read->face_cluster_map, (std::map<FaceId, ClusterId>{{FaceId(114), ClusterId(50)}}));
  EXPECT_EQ(read->image_date_map.at(ImageId(4)),
            boost::posix_time::ptime(boost::posix_time::min_date_time));

  FR::load_unidentified(state, runner);
  EXPECT_EQ(log.count("FaceRecognition: finished load"), 1);
  EXPECT_EQ(state.m_image_by_face.size(), 8u);
  EXPECT_EQ(state.images.count(ImageId(7)), 0u);
  EXPECT_EQ(state.images.at(ImageId(14)).faces.at(FaceId(114)).cluster_id, ClusterId(50));
  EXPECT_FALSE(state.images.at(ImageId(15)).faces.at(FaceId(115)).cluster_id);
  EXPECT_EQ(state.images.at(ImageId(15)).faces.count(FaceId(200)), 0u);
  expect_consistent(state);
  EXPECT_EQ(query("SELECT clusterid FROM face_clusters"), "50\n");
}

// The photos in date order, each with its faces (and their clusters); "!" marks a face record
// without a gallery.
std::string date_order(const FR::internal& state) {
  std::string out;
  for (const auto& [date, image] : state.images_by_date) {
    out += std::to_string(image->id.value) + ":";
    for (const auto& [id, face] : image->faces) {
      out += " " + std::to_string(id.value);
      if (face.cluster_id) out += "/" + std::to_string(face.cluster_id->value);
      if (!face.gal) out += "!";
    }
    out += "\n";
  }
  return out;
}

// Templates handed to the worker while they are read, a batch at a time, build what one read
// of them all builds: photos of equal date keep the order of their first faces' ids.
TEST_F(Recognition, UnidentifiedLoadInBatchesBuildsWhatOneReadBuilds) {
  for (int i : {2, 3, 4}) photo(i, "2020-01-01 00:00:00");
  photo(5);
  photo(6, "2021-01-01 00:00:00");
  cluster_row(7, 1);
  face(10, 4);
  face(11, 2);
  face(12, 3);
  face(13, 5, kind::damaged);
  face(14, 5, kind::none);
  face(15, 6, kind::good, std::nullopt, 7);
  face(16, 4, kind::bare);
  const std::string expected = "4: 10 16\n2: 11\n3: 12\n6: 15/7\n";
  FR::job_runner runner;
  const std::size_t good = templates::get().good.size();
  for (const std::size_t batch : {std::size_t{1}, 2 * good, 3 * good + 1}) {
    SCOPED_TRACE(batch);
    FR::internal state(db_, 100);
    std::shared_ptr<FR::internal::load_unidentified_work> work;
    {
      dba::shared_transaction tr(db_);
      work = std::make_shared<FR::internal::load_unidentified_work>(state, runner, tr, batch);
    }
    // Every full batch was built during the read; only the rest waits for the caller's run.
    if (batch == 1) {
      EXPECT_TRUE(work->templates.empty());
    }
    EXPECT_LT(work->templates.size(), 3u);
    runner.run(new Logic::parallel_job::handler_ptr<FR::internal::load_unidentified_work>(work));
    EXPECT_TRUE(work->templates.empty());
    EXPECT_EQ(date_order(state), expected);
    EXPECT_EQ(work->damaged, std::set<FaceId>{FaceId(13)});
    expect_consistent(state);
  }
  // The service's load: one batch here.
  FR::internal whole(db_, 100);
  FR::load_unidentified(whole, runner);
  EXPECT_EQ(date_order(whole), expected);
  expect_consistent(whole);
}

// A stop asked while the templates are read ends the load after the batch the worker is
// building, never during it: the worker is done with the record before it goes.
TEST_F(Recognition, UnidentifiedLoadStopsBetweenBatches) {
  photo(1);
  for (int id = 10; id < 14; ++id) face(id, 1);
  FR::job_runner runner;
  FR::internal state(db_, 100);
  std::latch asked(1);
  bool interrupted = false;
  boost::thread loader([&] {
    asked.wait();
    try {
      dba::shared_transaction tr(db_);
      FR::internal::load_unidentified_work work(state, runner, tr, 1);
    } catch (const boost::thread_interrupted&) {
      interrupted = true;
    }
  });
  loader.interrupt();
  asked.count_down();
  loader.join();
  EXPECT_TRUE(interrupted);
  EXPECT_EQ(date_order(state), "1: 10\n");
  expect_consistent(state);
}

TEST_F(Recognition, UnidentifiedLoadOfNothingStillDropsEmptyClusters) {
  cluster_row(5, 0);
  photo(1);
  face(10, 1, kind::damaged);
  FR::internal state(db_, 10);
  FR::job_runner runner;
  zvr::testing::log_recorder log;
  FR::load_unidentified(state, runner);
  EXPECT_EQ(query("SELECT COUNT(*) FROM face_clusters"), "0\n");
  EXPECT_EQ(log.count("FaceRecognition: finished load"), 1);
  // A damaged template: one WARNING; the face leaves recognition like a template-less one.
  EXPECT_EQ(log.count("damaged zvr template of face 10"), 1) << log.text();
  EXPECT_EQ(query("SELECT quote(dirty_sem) FROM faces"), "NULL\n");
  EXPECT_TRUE(state.images.empty());
}

TEST_F(Recognition, PeopleLoadReadsSettledPeopleNotYetInMemory) {
  photo(1);
  person(1);
  person(2);
  person(3, 1);  // left to the person update
  face(10, 1, kind::good, 1);
  face(11, 1, kind::good, 1);
  face(20, 1, kind::good, 2);
  face(21, 1, kind::damaged, 2);
  face(30, 1, kind::good, 3);
  FR::internal state(db_, 10);
  FR::job_runner runner;
  zvr::testing::log_recorder log;
  FR::load_people(state, runner);
  EXPECT_EQ(log.count("FaceRecognition: loading persons"), 1);
  EXPECT_EQ(log.count("FaceRecognition: finished load"), 1);
  EXPECT_EQ(log.count("damaged zvr template of face 21"), 1) << log.text();
  ASSERT_EQ(state.persons.size(), 2u);
  EXPECT_EQ(state.persons.at(PersonId(1)).clustered_faces,
            (std::set<FaceId>{FaceId(10), FaceId(11)}));
  EXPECT_EQ(state.persons.at(PersonId(2)).thumb_id, FaceId(20));

  // A second load reads only the persons not in memory.
  person(4);
  face(40, 1, kind::good, 4);
  state.persons.at(PersonId(1)).thumb_id = FaceId(777);
  {
    dba::shared_transaction tr(db_);
    FR::internal::load_people_work again(state, runner, tr);
    EXPECT_EQ(again.person_templates.size(), 1u);
    EXPECT_EQ(again.person_templates.count(PersonId(4)), 1u);
  }
  FR::load_people(state, runner);
  EXPECT_EQ(state.persons.size(), 3u);
  EXPECT_EQ(state.persons.at(PersonId(1)).thumb_id, FaceId(777));
}

TEST_F(Recognition, PeopleLoadSkipsAFaceTheLibraryRefusesAndLoadsTheRest) {
  photo(1);
  for (int p = 1; p <= 3; ++p) {
    person(p);
    face(10 * p, 1, kind::good, p);
    face(10 * p + 1, 1, kind::good, p);
  }
  // Person 2's third face takes the id of its first in the library (ids are 32-bit there): the
  // library refuses it, once per load, and everything else loads.
  const std::int64_t refused = (std::int64_t{1} << 32) + 20;
  face(refused, 1, kind::good, 2);
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start);
    FR::internal state(db_, 10);
    FR::job_runner runner;
    zvr::testing::log_recorder log;
    FR::load_people(state, runner);
    EXPECT_EQ(log.count("FaceRecognition: finished load"), 1);
    EXPECT_EQ(log.count("FaceRecognition: face " + std::to_string(refused) +
                        " of person 2 refused by zvr"),
              1)
        << log.text();
    ASSERT_EQ(state.persons.size(), 3u);
    for (int p = 1; p <= 3; ++p)
      EXPECT_EQ(state.persons.at(PersonId(p)).clustered_faces,
                (std::set<FaceId>{FaceId(10 * p), FaceId(10 * p + 1)}));
  }
}

}  // namespace recognition_test

namespace recognition_test {

// 30 photos a day apart (two without dates) with faces of one identity, faces that match nothing
// and two like faces on some photos: loaded, then every photo clustered, checked by sqlite3.
TEST_F(Recognition, ClusteringEveryPhotoKeepsTheClusterRules) {
  for (int i = 1; i <= 30; ++i) {
    const boost::posix_time::ptime day =
        boost::posix_time::time_from_string("2020-01-01 12:00:00") + boost::gregorian::days(i);
    photo(i, i % 13 == 0 ? "" : boost::posix_time::to_simple_string(day));
    face(100 + i, i);
    if (i % 3 == 0) face(200 + i, i, kind::bare);
    if (i % 4 == 0) face(300 + i, i);
  }
  // Photos 1..10 were clustered before: their faces are settled in one cluster.
  cluster_row(1);
  run_sql("UPDATE main.faces SET clusterid = 1 WHERE faceid BETWEEN 101 AND 110");
  cluster_row(2);  // empty
  FR::internal state(db_, 5000);
  FR::job_runner runner;
  FR::load_unidentified(state, runner);
  EXPECT_EQ(query("SELECT COUNT(*) FROM face_clusters WHERE face_count = 0"), "0\n");
  for (int i = 1; i <= 30; ++i) cluster_photo(state, runner, i);
  expect_consistent(state);

  // Every face of the identity that met a neighbour shares cluster 1; the second like face of a
  // photo and the faces that match nothing have clusters of their own.
  EXPECT_EQ(query("SELECT COUNT(*) FROM faces WHERE faceid BETWEEN 101 AND 130 AND clusterid = 1"),
            "30\n");
  EXPECT_EQ(query("SELECT COUNT(*) FROM faces WHERE clusterid IS NULL"), "0\n");
  EXPECT_EQ(query("SELECT COUNT(*) FROM (SELECT imageid, clusterid FROM faces GROUP BY 1, 2 "
                  "HAVING COUNT(*) > 1)"),
            "0\n");
  EXPECT_EQ(query("SELECT COUNT(*) FROM face_clusters c WHERE face_count <> "
                  "(SELECT COUNT(*) FROM faces f WHERE f.clusterid = c.clusterid)"),
            "0\n");
  // Bare faces each alone; the second like faces (photos 4, 8, ...) pair up with each other.
  EXPECT_EQ(query("SELECT COUNT(DISTINCT clusterid) FROM faces WHERE faceid BETWEEN 201 AND 230"),
            "10\n");
  EXPECT_EQ(query("SELECT COUNT(DISTINCT clusterid) FROM faces WHERE faceid BETWEEN 301 AND 330 "
                  "AND clusterid <> 1"),
            "1\n");

  // A face named since: its cluster empties and goes with the next load.
  person(9);
  run_sql("UPDATE main.faces SET clusterid = NULL, personid = 9 WHERE faceid = 203");
  FR::internal fresh(db_, 5000);
  FR::load_unidentified(fresh, runner);
  EXPECT_EQ(query("SELECT COUNT(*) FROM face_clusters WHERE face_count = 0"), "0\n");
  EXPECT_EQ(query("SELECT COUNT(*) FROM face_clusters"), "11\n");
}

}  // namespace recognition_test

namespace recognition_test {

TEST(RecognitionScoring, BestPersonScoreRules) {
  const auto identity = [](unsigned, float raw) { return raw; };
  const auto five = [](unsigned, float) { return 5.0f; };
  using scores = std::vector<Logic::cluster_raw_score>;
  const struct {
    scores clusters;
    std::function<float(unsigned, float)> correct;
    std::optional<float> best;
  } cases[] = {
      {{}, identity, std::nullopt},                          // no clusters: never a suspect
      {{{3, -1.5f}}, five, std::nullopt},                    // below -1.4 skipped, not corrected
      {{{3, -1.4f}}, five, 5.0f},                            // -1.4 itself is corrected
      {{{1, 0.0f}}, identity, 0.0f},                         // 0.0 kept
      {{{1, -0.5f}}, identity, std::nullopt},                // negative dropped
      {{{1, -1.0f}, {2, 2.0f}, {4, 1.0f}}, identity, 2.0f},  // the best cluster
  };
  for (const auto& c : cases)
    EXPECT_EQ(Logic::best_person_score(c.clusters, c.correct), c.best) << c.clusters.size();
  // The correction sees each cluster's number of faces.
  std::vector<unsigned> seen;
  Logic::best_person_score(scores{{7, 1.0f}, {2, 1.0f}}, [&](unsigned n, float raw) {
    seen.push_back(n);
    return raw;
  });
  EXPECT_EQ(seen, (std::vector<unsigned>{7, 2}));
}

// Scores of (face, person) pairs; pairs not listed score nothing. `before` runs on the worker
// at the first comparison (the edits of another connection while the job runs).
struct table_scorer {
  std::map<std::pair<std::int64_t, std::int64_t>, float> table;
  std::function<void()> before;
  std::vector<std::pair<std::int64_t, std::int64_t>> calls;

  // Person records may be made during the job: each is found in the state when scored.
  FR::person_scorer scorer(const FR::internal& state) {
    return [this, &state](FR::face_record& f, FR::person_record& p) -> std::optional<float> {
      if (before) std::exchange(before, nullptr)();
      std::int64_t person = 0;
      for (const auto& [id, rec] : state.persons)
        if (&rec == &p) person = id.value;
      const std::pair<std::int64_t, std::int64_t> key{Logic::face_id_of(f).value, person};
      calls.push_back(key);
      if (const auto it = table.find(key); it != table.end()) return it->second;
      return std::nullopt;
    };
  }
};

class RecognitionMatching : public Recognition {
 protected:
  void suspect(std::int64_t face, std::int64_t person, float score) {
    run_sql("INSERT INTO main.face_suspects(faceid, personid, zvr_score) VALUES(" +
            std::to_string(face) + ", " + std::to_string(person) + ", " + std::to_string(score) +
            ")");
  }
  std::string suspects() {
    return query("SELECT faceid, personid, zvr_score FROM face_suspects ORDER BY 1, 2");
  }
  void update_faces(FR::internal& state, FR::job_runner& runner, FR::dirty_faces_map& dirty,
                    FR::person_scorer score = {}) {
    std::optional<dba::upgrade_transaction> tr(std::in_place, db_);
    FR::update_faces(tr, state, dirty, runner, std::move(score));
  }
  bool update_persons(FR::internal& state, FR::job_runner& runner, FR::stale_persons_map stale,
                      std::optional<ImageId> limit, FR::person_scorer score = {}) {
    std::optional<dba::upgrade_transaction> tr(std::in_place, db_);
    return FR::update_persons(tr, state, stale, limit, runner, std::move(score));
  }
};

// Real galleries: a face of the person's identity scores, a face without template does not, and
// a person without clusters never does.
TEST_F(RecognitionMatching, FacePersonScoreOfRealGalleries) {
  photo(1);
  face(1, 1);
  face(2, 1, kind::bare);
  person(5);
  face(50, 1, kind::good, 5);
  face(51, 1, kind::good, 5);
  FR::internal state(db_, 100);
  FR::job_runner runner;
  FR::load_people(state, runner);
  const FR::face_list f = load_and_add(state, runner, {FaceId(1), FaceId(2)});
  ASSERT_EQ(f.size(), 2u);
  on_worker(runner, [&](const FR::context_ptr& c) {
    FR::person_record& p = state.persons.at(PersonId(5));
    const std::optional<float> good = FR::face_person_score(*f[0], p, c);
    ASSERT_TRUE(good.has_value());
    EXPECT_GT(*good, 1.0f);
    EXPECT_EQ(FR::face_person_score(*f[1], p, c), std::nullopt);
    FR::person_record empty;
    EXPECT_EQ(FR::face_person_score(*f[0], empty, c), std::nullopt);
  });
}

// Faces in memory and loaded ones against the clean persons; old rows of clean persons replaced,
// a dirty person's kept; a face without template excluded.
TEST_F(RecognitionMatching, FaceUpdateWritesSuspectsOfCleanPersons) {
  photo(1);
  photo(2);
  photo(3);  // the named faces: no person is named on the photos of the others
  for (int p : {1, 2}) {
    person(p);
    face(10 * p + 10, 3, kind::good, p);
  }
  person(3, 1);
  face(40, 3, kind::good, 3);
  face(10, 1, kind::good, std::nullopt, std::nullopt, 1);
  face(11, 1, kind::good, std::nullopt, std::nullopt, 2);
  face(12, 2, kind::good, std::nullopt, std::nullopt, 1);
  face(13, 2, kind::none, std::nullopt, std::nullopt, 1);
  suspect(11, 1, 9.0f);
  suspect(10, 3, 4.0f);
  FR::internal state(db_, 100);
  FR::job_runner runner;
  FR::load_people(state, runner);
  ASSERT_EQ(state.persons.size(), 2u);
  load_and_add(state, runner, {FaceId(10), FaceId(11)});

  table_scorer t;
  t.table = {{{10, 1}, 2.5f}, {{10, 2}, 0.0f}, {{12, 2}, 1.0f}};
  FR::dirty_faces_map dirty{{FaceId(10), 1}, {FaceId(11), 2}, {FaceId(12), 1}, {FaceId(13), 1}};
  zvr::testing::log_recorder log;
  update_faces(state, runner, dirty, t.scorer(state));
  EXPECT_EQ(log.count("FaceRecognition: comparing 3 faces to 2 persons"), 1) << log.text();
  EXPECT_EQ(log.count("FaceRecognition: compare done"), 1);
  EXPECT_EQ(dirty.count(FaceId(13)), 0u);
  EXPECT_EQ(t.calls.size(), 6u);
  EXPECT_EQ(suspects(), "10|1|2.5\n10|2|0.0\n10|3|4.0\n12|2|1.0\n");
  EXPECT_EQ(query("SELECT faceid, quote(dirty_sem), quote(suspectid) FROM faces "
                  "WHERE personid IS NULL ORDER BY 1"),
            "10|0|3\n11|0|NULL\n12|0|2\n13|NULL|NULL\n");
  expect_consistent(state);

  // A comparison that fails writes nothing: the face stays dirty with its old suspects.
  run_sql("UPDATE main.faces SET dirty_sem = 1 WHERE faceid = 10");
  FR::dirty_faces_map again{{FaceId(10), 1}};
  const FR::person_scorer failing = [](FR::face_record&,
                                       FR::person_record&) -> std::optional<float> {
    throw std::runtime_error("compare failed");
  };
  EXPECT_THROW(update_faces(state, runner, again, failing), std::runtime_error);
  EXPECT_EQ(suspects(), "10|1|2.5\n10|2|0.0\n10|3|4.0\n12|2|1.0\n");
  EXPECT_EQ(query("SELECT dirty_sem FROM faces WHERE faceid = 10"), "1\n");
}

// Edits made while the comparison runs win: the edited face keeps its suspects and stays
// dirty; the person turned dirty keeps its row and the new score is only logged.
TEST_F(RecognitionMatching, FaceUpdateLeavesWhatChangedMeanwhile) {
  photo(1);
  for (int p : {1, 2}) {
    person(p);
    face(10 * p + 10, 1, kind::good, p);
  }
  face(10, 1, kind::good, std::nullopt, std::nullopt, 1);
  face(11, 1, kind::good, std::nullopt, std::nullopt, 1);
  suspect(11, 1, 9.0f);
  suspect(10, 2, 7.0f);
  FR::internal state(db_, 100);
  FR::job_runner runner;
  FR::load_people(state, runner);

  table_scorer t;
  t.table = {{{10, 1}, 1.5f}, {{10, 2}, 1.5f}, {{11, 1}, 1.5f}};
  t.before = [&] {
    run_sql("UPDATE main.faces SET dirty_sem = dirty_sem + 1 WHERE faceid = 11");
    run_sql("UPDATE main.persons SET dirty_sem = 1 WHERE personid = 2");
  };
  FR::dirty_faces_map dirty{{FaceId(10), 1}, {FaceId(11), 1}};
  zvr::testing::log_recorder log;
  update_faces(state, runner, dirty, t.scorer(state));
  EXPECT_EQ(log.count("failed to insert suspect 1.5 for face 10 (person probably queued to "
                      "re-compute)"),
            1)
      << log.text();
  EXPECT_EQ(suspects(), "10|1|1.5\n10|2|7.0\n11|1|9.0\n");
  EXPECT_EQ(query("SELECT faceid, dirty_sem FROM faces WHERE personid IS NULL ORDER BY 1"),
            "10|0\n11|2\n");
}

TEST_F(RecognitionMatching, FaceUpdateWithoutCleanPersonOnlyClearsTheFaces) {
  photo(1);
  person(1, 3);
  face(20, 1, kind::good, 1);
  face(10, 1, kind::good, std::nullopt, std::nullopt, 2);
  face(11, 1, kind::good, std::nullopt, std::nullopt, 1);
  FR::internal state(db_, 100);
  FR::job_runner runner;
  FR::dirty_faces_map dirty{{FaceId(10), 2}};
  zvr::testing::log_recorder log;
  std::optional<dba::upgrade_transaction> tr(std::in_place, db_);
  FR::update_faces(tr, state, dirty, runner);
  EXPECT_TRUE(tr.has_value());  // nothing compared: the caller's transaction stays
  tr.reset();
  EXPECT_EQ(log.count("no faces to update"), 1) << log.text();
  EXPECT_EQ(log.count("comparing"), 0);
  EXPECT_EQ(query("SELECT faceid, dirty_sem FROM faces WHERE personid IS NULL ORDER BY 1"),
            "10|0\n11|1\n");
  EXPECT_EQ(suspects(), "");
}

// Re-clustered persons replace their suspects against every face in memory; thumbnails follow
// the user's choice or the largest cluster; the faces beyond the image limit turn dirty.
TEST_F(RecognitionMatching, PersonUpdateRewritesChangedPersons) {
  photo(1);
  photo(2);
  face(10, 2);
  face(11, 2);
  face(12, 1, kind::good, std::nullopt, std::nullopt, 3);  // at the limit, not in memory
  for (int p : {1, 2, 3}) person(p, p == 3 ? 0 : 1);
  face(20, 1, kind::good, 1);
  face(21, 1, kind::good, 1);
  face(22, 1, kind::good, 2);
  face(23, 1, kind::good, 2);
  face(30, 1, kind::good, 3);
  run_sql("UPDATE main.persons SET thumb_auto = 1 WHERE personid = 1");
  run_sql("UPDATE main.persons SET thumbid = 23, thumb_auto = 0 WHERE personid = 2");
  suspect(10, 2, 8.0f);
  suspect(11, 3, 5.0f);
  FR::internal state(db_, 100);
  FR::job_runner runner;
  FR::load_people(state, runner);  // person 3 only: the others are dirty
  ASSERT_EQ(state.persons.size(), 1u);
  run_sql("UPDATE main.persons SET dirty_sem = 1 WHERE personid = 3");
  load_and_add(state, runner, {FaceId(10), FaceId(11)});

  table_scorer t;
  t.table = {{{10, 1}, 3.0f}, {{11, 2}, 0.5f}, {{11, 3}, 6.0f}};
  {
    zvr::testing::log_recorder log;
    FR::stale_persons_map stale{{PersonId(1), 1}, {PersonId(2), 1}, {PersonId(3), 1}};
    std::optional<dba::upgrade_transaction> tr(std::in_place, db_);
    EXPECT_TRUE(FR::update_persons(tr, state, stale, ImageId(1), runner, t.scorer(state)));
    EXPECT_TRUE(stale.empty());
    EXPECT_EQ(log.count("FaceRecognition: comparing 2 faces to 2 persons"), 1) << log.text();
  }
  // Person 3 was not re-clustered: its row stays, persons 1 and 2 compared in turn.
  EXPECT_EQ(t.calls, (std::vector<std::pair<std::int64_t, std::int64_t>>{
                         {10, 1}, {11, 1}, {11, 2}, {10, 2}}));
  EXPECT_EQ(suspects(), "10|1|3.0\n11|2|0.5\n11|3|5.0\n");
  EXPECT_EQ(query("SELECT faceid, quote(suspectid) FROM faces WHERE personid IS NULL ORDER BY 1"),
            "10|1\n11|3\n12|NULL\n");
  EXPECT_EQ(query("SELECT personid, dirty_sem, thumb_auto, serial_number, thumbid IN (20, 21) "
                  "FROM persons ORDER BY 1"),
            "1|0|1|1|1\n2|0|0|0|0\n3|0|1|1|0\n");
  EXPECT_EQ(query("SELECT thumbid FROM persons WHERE personid IN (2, 3) ORDER BY personid"),
            "23\n30\n");
  EXPECT_EQ(query("SELECT faceid, dirty_sem FROM faces WHERE personid IS NULL ORDER BY 1"),
            "10|0\n11|0\n12|4\n");

  // Nobody re-clustered: only the counters are cleared, no thumbnail written, nothing compared.
  run_sql("UPDATE main.persons SET dirty_sem = 2, thumbid = NULL WHERE personid = 1");
  t.calls.clear();
  EXPECT_FALSE(update_persons(state, runner, {{PersonId(1), 2}}, std::nullopt, t.scorer(state)));
  EXPECT_TRUE(t.calls.empty());
  EXPECT_EQ(
      query("SELECT dirty_sem, quote(thumbid), serial_number FROM persons WHERE personid = 1"),
      "0|NULL|1\n");

  // A comparison that fails writes nothing and forgets the person, so the retry clusters it.
  run_sql("UPDATE main.persons SET dirty_sem = 1 WHERE personid = 1");
  state.persons.erase(PersonId(1));
  const FR::person_scorer failing = [](FR::face_record&,
                                       FR::person_record&) -> std::optional<float> {
    throw std::runtime_error("compare failed");
  };
  EXPECT_THROW(update_persons(state, runner, {{PersonId(1), 1}}, std::nullopt, failing),
               std::runtime_error);
  EXPECT_EQ(state.persons.count(PersonId(1)), 0u);
  EXPECT_EQ(query("SELECT dirty_sem FROM persons WHERE personid = 1"), "1\n");
  EXPECT_EQ(suspects(), "10|1|3.0\n11|2|0.5\n11|3|5.0\n");
}

}  // namespace recognition_test

namespace recognition_test {

using Item = FR::internal::item_type;

// The items of the queue as "kind:ids" lines.
std::string describe(const FR::internal& state) {
  std::string out;
  for (const std::shared_ptr<Item>& item : state.queue) {
    const auto ids = [&out](const auto& set) {
      for (const auto& id : set) out += " " + std::to_string(id.value);
    };
    if (auto* i = dynamic_cast<FR::internal::images_deleted*>(item.get())) {
      out += "images";
      ids(i->ids);
    } else if (auto* f = dynamic_cast<FR::internal::faces_deleted*>(item.get())) {
      out += "faces";
      ids(f->ids);
    } else if (auto* p = dynamic_cast<FR::internal::persons_deleted*>(item.get())) {
      out += "persons";
      ids(p->ids);
    } else {
      out += "other";
    }
    out += "\n";
  }
  return out;
}

template <class Event>
Event event_of(std::set<std::int64_t> ids, const dba::db_sqlite& db) {
  Event e;
  e.database = std::make_shared<dba::db_sqlite>(db);
  e.ids = std::move(ids);
  return e;
}

// The four events become their items through the pool; an expired service queues nothing.
TEST_F(Recognition, ChangeEventsQueueTheirItems) {
  auto state = std::make_shared<FR::internal>(db_, 100);
  comm::event_pool pool("TEST");
  const auto subscriptions = Logic::subscribe_recognition_changes(pool, state);
  zvr::testing::log_recorder log;
  pool.start(1);
  // Events of another library, or of none, are not this service's.
  const dba::db_sqlite other = dba::db_sqlite::open_memory();
  pool.post(event_of<Data::Lib::FacesDeleted>({5}, other));
  pool.post(Data::Lib::PersonsDeleted{});
  pool.post(event_of<Data::Lib::ImagesNotPresent>({3, 1}, db_));
  pool.post(event_of<Data::Lib::FacesAssigned>({7}, db_));
  pool.post(event_of<Data::Lib::FacesDeleted>({}, db_));
  pool.post(event_of<Data::Lib::PersonsDeleted>({9, 4}, db_));
  {
    std::unique_lock<std::mutex> lock(state->queue_mutex);
    ASSERT_TRUE(state->queue_cv.wait_for(lock, std::chrono::seconds(30),
                                         [&] { return state->queue.size() == 4; }));
  }
  pool.stop();
  // One pool thread delivers in posting order.
  EXPECT_EQ(describe(*state), "images 1 3\nfaces 7\nfaces\npersons 4 9\n");
  for (const char* line :
       {"FaceRecognition: 2 images disappeared", "FaceRecognition: 1 faces assigned",
        "FaceRecognition: 0 faces deleted", "FaceRecognition: 2 persons deleted"})
    EXPECT_EQ(log.count(line), 1) << line;

  const std::weak_ptr<FR::internal> weak = state;
  state.reset();
  EXPECT_NO_THROW(
      Logic::recognition_change_handler{weak}(event_of<Data::Lib::FacesDeleted>({1}, db_)));
}

// Faces and photos leave memory only when the database says they are gone when applied.
TEST_F(Recognition, FaceAndImageItemsRemoveWhatIsReallyGone) {
  photo(1, "2020-01-01 00:00:00");
  photo(2, "2020-02-01 00:00:00");
  photo(3, "2020-03-01 00:00:00");
  face(10, 1);
  face(11, 2);
  face(12, 2);
  face(13, 3);
  person(5);
  FR::internal state(db_, 100);
  FR::job_runner runner;
  load_and_add(state, runner, {FaceId(10), FaceId(11), FaceId(12), FaceId(13)});
  ASSERT_EQ(state.m_image_by_face.size(), 4u);

  // 10 was named (its photo's last face), 11 still unidentified, 99 never loaded.
  run_sql("UPDATE main.faces SET personid = 5 WHERE faceid = 10");
  std::optional<dba::upgrade_transaction> tr(std::in_place, db_);
  FR::internal::faces_deleted({FaceId(10), FaceId(11), FaceId(99)}).apply(state, *tr);
  tr.reset();
  EXPECT_EQ(state.images.count(ImageId(1)), 0u);
  EXPECT_EQ(state.m_image_by_face.count(FaceId(11)), 1u);
  expect_consistent(state);

  // A face whose template was dropped (dirty_sem NULL) is no longer one of ours.
  run_sql("UPDATE main.faces SET dirty_sem = NULL WHERE faceid = 12");
  tr.emplace(db_);
  FR::internal::faces_deleted({FaceId(12)}).apply(state, *tr);
  tr.reset();
  EXPECT_EQ(state.m_image_by_face.count(FaceId(12)), 0u);
  EXPECT_EQ(state.images.count(ImageId(2)), 1u);

  // Photo 2 came back before the item was applied; photo 3 is still missing.
  run_sql("UPDATE main.images SET present = 0 WHERE imageid = 3");
  tr.emplace(db_);
  FR::internal::images_deleted({ImageId(2), ImageId(3)}).apply(state, *tr);
  FR::internal::images_deleted({}).apply(state, *tr);
  FR::internal::faces_deleted({}).apply(state, *tr);
  tr.reset();
  EXPECT_EQ(state.images.count(ImageId(2)), 1u);
  EXPECT_EQ(state.images.count(ImageId(3)), 0u);
  EXPECT_EQ(state.m_image_by_face.count(FaceId(13)), 0u);
  EXPECT_EQ(state.images_by_date.size(), 1u);
  expect_consistent(state);
}

// A person that still exists changes nothing; a deleted one leaves memory.
TEST_F(Recognition, PersonItemRemovesSuspectsOfGonePersonsOnly) {
  photo(1);
  person(1);
  person(2);
  face(10, 1);
  face(11, 1);
  run_sql(
      "INSERT INTO main.face_suspects(faceid, personid, zvr_score) VALUES"
      "(10, 1, 8.0), (10, 2, 9.0), (11, 2, 7.0)");
  run_sql("UPDATE main.faces SET suspectid = 2");
  FR::internal state(db_, 100);
  state.persons[PersonId(1)];
  state.persons[PersonId(2)];
  const auto stored = [&] {
    return query("SELECT faceid, personid FROM face_suspects ORDER BY 1, 2") + "/" +
           query("SELECT faceid, quote(suspectid) FROM faces ORDER BY 1");
  };
  const std::string before = stored();

  std::optional<dba::upgrade_transaction> tr(std::in_place, db_);
  FR::internal::persons_deleted({PersonId(2)}).apply(state, *tr);
  FR::internal::persons_deleted({}).apply(state, *tr);
  tr.reset();
  EXPECT_EQ(stored(), before);
  EXPECT_EQ(state.persons.size(), 2u);

  // The library drops a deleted person's suspect rows and suggestions with its row; the item
  // then takes the person out of memory and leaves the rows of the others alone.
  run_sql("DELETE FROM main.persons WHERE personid = 2");
  const std::string after_delete = stored();
  EXPECT_EQ(query("SELECT faceid, personid FROM face_suspects"), "10|1\n");
  tr.emplace(db_);
  FR::internal::persons_deleted({PersonId(1), PersonId(2)}).apply(state, *tr);
  tr.reset();
  EXPECT_EQ(stored(), after_delete);
  EXPECT_EQ(state.persons.count(PersonId(2)), 0u);
  EXPECT_EQ(state.persons.count(PersonId(1)), 1u);
}

}  // namespace recognition_test
