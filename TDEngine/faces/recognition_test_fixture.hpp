// What the recognition tests share: template bytes of the face library's tiny test models (any
// two faces with templates score 20; a face without a template scores -500 against any face), a
// real library with photos, faces and persons made by SQL, and jobs run on a runner's worker.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "TDEngine/data/library_fixture.hpp"
#include "TDEngine/faces/face_clustering.hpp"
#include "TDEngine/faces/recognition_loading.hpp"
#include "TDEngine/faces/recognition_state.hpp"
#include "dba/time_text.hpp"
#include "dba/transaction.hpp"
#include "zvr/zvr_test_support.hpp"

namespace recognition_test {

using Data::Lib::ClusterId;
using Data::Lib::FaceId;
using Data::Lib::ImageId;
using Data::Lib::PersonId;
using FR = Logic::FaceRecognition;

// Template bytes made once per process: a face that scores 20 against its kind, a flat face
// without template (-500 against any face), and bytes the library cannot read.
struct templates {
  stdx::binary good, bare, damaged;
  static const templates& get() {
    static const templates made = [] {
      zvr::testing::use_test_models();
      const zvr::context_ptr context = zvr::create_context(zvr::testing::comparison_settings());
      std::vector<unsigned char> good = zvr::testing::cartoon_face(context);
      std::vector<unsigned char> bare = zvr::testing::cartoon_face(context, 70, false);
      const std::string junk = "not a face at all";
      return templates{stdx::binary(good.data(), good.size()),
                       stdx::binary(bare.data(), bare.size()),
                       stdx::binary(junk.data(), junk.size())};
    }();
    return made;
  }
};

enum class kind { good, bare, damaged, none };

// Runs `f` with the worker's context on the runner, as the jobs do.
struct call_job {
  FR::job_runner* runner;
  std::function<void(const FR::context_ptr&)> f;
  void operator()(int index) {
    if (index == 0) f(runner->context());
  }
};
inline void on_worker(FR::job_runner& runner, std::function<void(const FR::context_ptr&)> f) {
  runner.run(new Logic::parallel_job::handler_ptr<call_job>(
      std::make_shared<call_job>(call_job{&runner, std::move(f)})));
}

// Every face held is indexed to its own photo, and nothing else is indexed; every photo has
// faces and a date entry.
inline void expect_consistent(const FR::internal& state) {
  std::size_t faces = 0;
  for (const auto& [id, image] : state.images) {
    EXPECT_FALSE(image.faces.empty()) << id.value;
    ASSERT_TRUE(image.date_entry.has_value());
    EXPECT_EQ((*image.date_entry)->second, &image);
    for (const auto& [face_id, face] : image.faces) {
      ++faces;
      const auto it = state.m_image_by_face.find(face_id);
      ASSERT_NE(it, state.m_image_by_face.end()) << face_id.value;
      EXPECT_EQ(it->second, &image);
      ASSERT_TRUE(face.index.has_value());
      EXPECT_EQ(*face.index, it);
    }
  }
  EXPECT_EQ(state.m_image_by_face.size(), faces);
  EXPECT_EQ(state.images_by_date.size(), state.images.size());
}

class Recognition : public Data::testing::library_test {
 protected:
  void SetUp() override {
    library_test::SetUp();
    templates::get();
  }

  // Counts as a change of the faces or persons it names, as the library's own edits do.
  void run_sql(const std::string& text) {
    edit([&] {
      Data::Lib::Faces(db_).exec(text);
      for (const char* table : {"main.faces", "main.persons"})
        if (text.find(table) != std::string::npos) db_.mark_modified(table);
    });
  }
  // "2020-01-02 03:04:05" as stored ("20200102T030405"); "" is NULL.
  static std::string quoted(const std::string& date) {
    if (date.empty()) return "NULL";
    if (date == "not-a-date-time") return "'" + date + "'";
    return "'" + dba::iso_basic_text(boost::posix_time::time_from_string(date)) + "'";
  }
  // A present photo; dates as stored ("" is NULL).
  void photo(std::int64_t id, const std::string& date = "2020-01-01 00:00:00",
             const std::string& orig = "") {
    edit([&] { add_image(id); });
    run_sql("UPDATE main.images SET present = 1, image_date = " + quoted(date) +
            ", image_date_orig = " + quoted(orig) + " WHERE imageid = " + std::to_string(id));
  }
  void cluster_row(std::int64_t id, int count = 0) {
    run_sql("INSERT INTO main.face_clusters(clusterid, face_count) VALUES(" + std::to_string(id) +
            ", " + std::to_string(count) + ")");
  }
  void person(std::int64_t id, int dirty = 0) {
    run_sql("INSERT INTO main.persons(personid, first_name, dirty_sem) VALUES(" +
            std::to_string(id) + ", 'p', " + std::to_string(dirty) + ")");
  }
  void face(std::int64_t id, std::int64_t image, kind k = kind::good,
            std::optional<std::int64_t> person = std::nullopt,
            std::optional<std::int64_t> cluster = std::nullopt, int dirty = 0) {
    const auto value = [](std::optional<std::int64_t> v) {
      return v ? std::to_string(*v) : std::string("NULL");
    };
    // One commit, as detection stores a face: a running service never sees the face without
    // its template.
    edit([&] {
      run_sql("INSERT INTO main.faces(faceid, imageid, personid, clusterid, dirty_sem) VALUES(" +
              std::to_string(id) + ", " + std::to_string(image) + ", " + value(person) + ", " +
              value(cluster) + ", " + std::to_string(dirty) + ")");
      if (k == kind::none) return;
      const templates& t = templates::get();
      Data::Lib::FaceTemplates row(db_);
      row.faceid.set(FaceId(id));
      row.zvr_template.set(k == kind::good ? t.good : k == kind::bare ? t.bare : t.damaged);
      row.insert();
    });
  }
  std::string query(const std::string& text) { return sql("library.db", text); }

  // Loads `ids` and adds them to `state` on the worker.
  FR::face_list load_and_add(FR::internal& state, FR::job_runner& runner, std::set<FaceId> ids) {
    std::shared_ptr<FR::loaded_faces> loaded;
    {
      dba::upgrade_transaction tr(db_);
      loaded = FR::load_faces_with_templates(db_, ids);
    }
    FR::face_list added;
    on_worker(runner,
              [&](const FR::context_ptr& c) { FR::add_loaded_faces(c, *loaded, added, state); });
    return added;
  }

  void cluster_photo(FR::internal& state, FR::job_runner& runner, std::int64_t image) {
    std::optional<dba::upgrade_transaction> tr(std::in_place, db_);
    FR::update_clusters(tr, state, ImageId(image), runner);
  }
};

}  // namespace recognition_test
