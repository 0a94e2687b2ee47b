// Tests and benchmarks only: a library of faces, people and groups for the UI's face, people and
// group methods, written into an empty library database in one transaction with prepared
// statements.  The same shape gives the same rows, byte for byte, on every run: every choice
// below is a rule on the row's id (through `face_world_mix`), nothing is random.
//
//   build_face_world(db, full_face_world)   100,000 faces, 2,000 persons, 500 groups
//   build_face_world(db, small_face_world)  300 faces, 24 persons, 8 groups (unit tests)
//
// Photos 1..N (N follows from the face count), file "fw/p<N>.jpg", hash "fw<N>", all processed:
//   faces per photo   none when N % 25 == 0, else 1 + N % 5 (faces numbered in photo order)
//   size              4000 x 3000 for an even N, 3000 x 4000 for an odd one
//   N % 16 == 3  absent      N % 16 == 5  hidden          N % 16 == 7  turned [{"rotate":90}]
//   N % 16 == 9  cropped [{"rcrop":[W/2,H/2,W/2,H/2,0]}]   N % 16 == 11 turned, then cropped by
//                12.5 degrees                              otherwise no edit list (NULL)
// Faces 1..F, kind by F % 10 (see the shared face kinds of the UI):
//   0-2 person (personid set, dirty_sem 0)      3 manual (personid set, dirty_sem NULL, no eyes;
//                                                 F % 20 == 13 only a tag, no box)
//   4-5 suspect (suspectid, suspect_conf set;    6-9 unknown; 6 alone in a cluster of one,
//       face_suspects rows with scores)              7-8 in clusters of many (by F / 50),
//                                                    9 in none, with a low-score suspect row
//   F % 100 == 99: dirty_sem NULL.  F % 97 == 0: soft-deleted (_df 1), in no cluster.
//   Unknown and suspect faces with F % 7 == 0: a not-person mark for a person they do not show.
//   Scores and suspect_conf are multiples of 1/1024 (exact as floats).
// Persons 1..P (dirty_sem 0), picked for faces with a skew (low ids hold many faces):
//   P % 50 == 20 soft-deleted (no live face, group or mark points at it); person P has no face
//   P % 3 == 0 face thumbnail (thumbid: its first face, thumb_auto 1); P % 3 == 1 a JPEG
//   thumbnail (thumb_jpeg, thumb_auto 0; one 16 x 16 picture for all); P % 3 == 2 none.
//   P % 97 == 0: no first name.  External ids: "local:<P>" (local_flag 1) when P % 4 == 0,
//   "web:<P>" (local_flag 0) when P % 8 == 1.
// Groups 1..G "Group <G>" with G % 7 members (some empty), thumbnails chosen by the engine;
//   G % 25 == 6 soft-deleted.
#pragma once

#include <sqlite3.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "TDEngine/data/group_tables.hpp"
#include "dba/db_sqlite.hpp"
#include "dba/transaction.hpp"
#include "icache/image_fixtures.hpp"

namespace Logic::testing {

struct face_world_shape {
  int faces;
  int persons;  // at least 3
  int groups;
};

inline constexpr face_world_shape full_face_world{100000, 2000, 500};
inline constexpr face_world_shape small_face_world{300, 24, 8};

// What a built world holds beyond the shape.
struct face_world_summary {
  int photos = 0;
  int clusters = 0;
};

// A fixed mixing of an id (one round of a 64-bit finaliser).
inline std::uint64_t face_world_mix(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

namespace face_world_detail {

// One prepared statement, run once per bound row.
class statement {
 public:
  statement(sqlite3* db, const char* text) : db_(db) {
    if (sqlite3_prepare_v2(db, text, -1, &s_, nullptr) != SQLITE_OK) fail(text);
  }
  ~statement() { sqlite3_finalize(s_); }
  statement(const statement&) = delete;
  statement& operator=(const statement&) = delete;

  statement& bind(int i, std::int64_t v) { return check(sqlite3_bind_int64(s_, i, v)); }
  statement& bind(int i, int v) { return bind(i, static_cast<std::int64_t>(v)); }
  statement& bind(int i, double v) { return check(sqlite3_bind_double(s_, i, v)); }
  statement& bind(int i, const std::string& v) {
    return check(sqlite3_bind_text(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT));
  }
  statement& bind_blob(int i, const std::vector<unsigned char>& v) {
    return check(sqlite3_bind_blob(s_, i, v.data(), static_cast<int>(v.size()), SQLITE_STATIC));
  }
  statement& null(int i) { return check(sqlite3_bind_null(s_, i)); }
  template <class T>
  statement& bind_or_null(int i, bool set, T v) {
    return set ? bind(i, v) : null(i);
  }
  void run() {
    if (sqlite3_step(s_) != SQLITE_DONE) fail("step");
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
  }

 private:
  statement& check(int rc) {
    if (rc != SQLITE_OK) fail("bind");
    return *this;
  }
  [[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error("face world: " + what + ": " + sqlite3_errmsg(db_));
  }
  sqlite3* db_;
  sqlite3_stmt* s_ = nullptr;
};

struct face_row {
  std::int64_t photo;
  int kind;  // the face's id % 10
  std::int64_t person = 0, suspect = 0, cluster = 0;
  bool deleted = false;
};

inline bool person_deleted(std::int64_t p) { return p % 50 == 20; }

// A live person other than the last, low ids far more often.
inline std::int64_t pick_person(std::uint64_t seed, int persons) {
  const std::uint64_t u = face_world_mix(seed) % 65536;
  std::int64_t p = 1 + static_cast<std::int64_t>(u * u / 65536 * (persons - 1) / 65536);
  if (person_deleted(p)) --p;
  return p;
}

// The JPEG thumbnail of the persons that have one (16 x 16 colour blocks).
inline std::vector<unsigned char> thumbnail_jpeg() {
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() /
      ("face_world_" + std::to_string(::getpid()) + "_" +
       std::to_string(reinterpret_cast<std::uintptr_t>(&file)) + ".jpg");
  icache::testing::write_jpeg(file.string(), 16, 16, icache::testing::jpeg_kind::baseline);
  std::ifstream in(file, std::ios::binary);
  std::vector<unsigned char> bytes{std::istreambuf_iterator<char>(in),
                                   std::istreambuf_iterator<char>()};
  in.close();
  std::filesystem::remove(file);
  return bytes;
}

}  // namespace face_world_detail

// Writes the world into `db`, a created library database without photos, faces, persons or
// groups; the table operations installed for the library keep the group thumbnails.
inline face_world_summary build_face_world(const dba::db_sqlite& db, face_world_shape shape) {
  using namespace face_world_detail;
  if (shape.persons < 3) throw std::invalid_argument("face world: at least 3 persons");
  face_world_summary summary;
  dba::unique_transaction transaction(db);
  sqlite3* const c = db.write_db()->get();

  // The plan of the faces: photo, kind, person, suspect and cluster of each.
  std::vector<face_row> faces;
  faces.reserve(shape.faces);
  std::map<std::int64_t, std::int64_t> shared_clusters;  // F / 50 -> cluster
  for (std::int64_t photo = 1; static_cast<int>(faces.size()) < shape.faces; ++photo) {
    const int on_photo = photo % 25 == 0 ? 0 : 1 + static_cast<int>(photo % 5);
    for (int i = 0; i < on_photo && static_cast<int>(faces.size()) < shape.faces; ++i) {
      const std::int64_t f = static_cast<std::int64_t>(faces.size()) + 1;
      face_row r{photo, static_cast<int>(f % 10)};
      r.deleted = f % 97 == 0;
      if (r.kind <= 3) r.person = pick_person(f, shape.persons);
      if (r.kind == 4 || r.kind == 5) r.suspect = pick_person(f + 7, shape.persons);
      if (!r.deleted && r.kind == 6) r.cluster = ++summary.clusters;
      if (!r.deleted && (r.kind == 7 || r.kind == 8)) {
        auto [it, fresh] = shared_clusters.emplace(f / 50, 0);
        if (fresh) it->second = ++summary.clusters;
        r.cluster = it->second;
      }
      faces.push_back(r);
    }
    summary.photos = static_cast<int>(photo);
  }

  {
    statement cluster(c, "INSERT INTO face_clusters(clusterid) VALUES (?1)");
    for (int k = 1; k <= summary.clusters; ++k) cluster.bind(1, k).run();
  }
  {
    static const char* const first[] = {"Anna",  "Ben",  "Chloé", "Dmitri", "Eva",  "Farid",
                                        "Grete", "Hugo", "Ines",  "Jonas",  "Kaia", "Liam",
                                        "Mira",  "Noah", "Olga",  "Pablo"};
    static const char* const last[] = {"Smith",   "Ødegaard", "Rome",  "Tanaka",
                                       "O'Neill", "Weiß",     "Nkosi", "Lee"};
    statement person(c,
                     "INSERT INTO persons(_df,personid,first_name,last_name,thumb_jpeg,"
                     "thumb_auto,dirty_sem) VALUES (?1,?2,?3,?4,?5,?6,0)");
    statement external(c,
                       "INSERT INTO external_persons(externalid,personid,local_flag) "
                       "VALUES (?1,?2,?3)");
    const std::vector<unsigned char> jpeg = thumbnail_jpeg();
    for (std::int64_t p = 1; p <= shape.persons; ++p) {
      person.bind_or_null(1, person_deleted(p), 1).bind(2, p);
      person.bind_or_null(3, p % 97 != 0, std::string(first[p % 16]));
      person.bind(4, std::string(last[(p / 16) % 8]));
      if (p % 3 == 1)
        person.bind_blob(5, jpeg);
      else
        person.null(5);
      person.bind(6, p % 3 == 1 ? 0 : 1).run();
      if (p % 4 == 0) external.bind(1, "local:" + std::to_string(p)).bind(2, p).bind(3, 1).run();
      if (p % 8 == 1) external.bind(1, "web:" + std::to_string(p)).bind(2, p).bind(3, 0).run();
    }
  }
  {
    statement image(c,
                    "INSERT INTO images(imageid,file_size,file_hash,image_width,image_height,"
                    "image_date,present,processed,hidden,manipulations,add_date) "
                    "VALUES (?1,?2,?3,?4,?5,?6,?7,1,?8,?9,'20200101T000000')");
    statement file(c, "INSERT INTO image_files(file_path,imageid) VALUES (?1,?2)");
    char date[32];
    for (std::int64_t p = 1; p <= summary.photos; ++p) {
      const int w = p % 2 ? 3000 : 4000, h = p % 2 ? 4000 : 3000;
      std::snprintf(date, sizeof date, "2015%02d%02dT%02d%02d00", static_cast<int>(p % 12 + 1),
                    static_cast<int>(p % 28 + 1), static_cast<int>(p % 24),
                    static_cast<int>(p % 60));
      const std::string crop = "{\"rcrop\":[" + std::to_string(w / 2) + "," +
                               std::to_string(h / 2) + "," + std::to_string(w / 2) + "," +
                               std::to_string(h / 2);
      std::string edits;
      if (p % 16 == 7) edits = "[{\"rotate\":90}]";
      if (p % 16 == 9) edits = "[" + crop + ",0]}]";
      if (p % 16 == 11) edits = "[{\"rotate\":90}," + crop + ",12.5]}]";
      image.bind(1, p).bind(2, 100000 + p % 1000).bind(3, "fw" + std::to_string(p));
      image.bind(4, w).bind(5, h).bind(6, std::string(date)).bind(7, p % 16 == 3 ? 0 : 1);
      image.bind(8, p % 16 == 5 ? 1 : 0).bind_or_null(9, !edits.empty(), edits).run();
      file.bind(1, "fw/p" + std::to_string(p) + ".jpg").bind(2, p).run();
    }
  }
  {
    statement face(c,
                   "INSERT INTO faces(_df,faceid,imageid,personid,suspectid,suspect_conf,"
                   "clusterid,tag_x,tag_y,bbox_x,bbox_y,bbox_w,bbox_h,bbox_rotate,left_eye_x,"
                   "left_eye_y,right_eye_x,right_eye_y,face_width,face_height,dirty_sem) "
                   "VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,?17,?18,?19,"
                   "?20,?21)");
    statement suspect(c, "INSERT INTO face_suspects(faceid,personid,zvr_score) VALUES (?1,?2,?3)");
    statement mark(c, "INSERT INTO not_persons(faceid,personid) VALUES (?1,?2)");
    for (std::size_t i = 0; i < faces.size(); ++i) {
      const face_row& r = faces[i];
      const std::int64_t f = static_cast<std::int64_t>(i) + 1;
      const std::uint64_t m = face_world_mix(f * 3 + 1);
      const int w = r.photo % 2 ? 3000 : 4000, h = r.photo % 2 ? 4000 : 3000;
      const int bw = 80 + static_cast<int>(m % 320), bh = bw + bw / 5;
      const int x = bw / 2 + static_cast<int>((m >> 16) % (w - bw));
      const int y = bh / 2 + static_cast<int>((m >> 32) % (h - bh));
      const bool manual = r.kind == 3, box = !(manual && f % 20 == 13);
      const double score = 0.5 + static_cast<double>((m >> 40) % 512) / 1024;
      face.bind_or_null(1, r.deleted, 1).bind(2, f).bind(3, r.photo);
      face.bind_or_null(4, r.person != 0, r.person).bind_or_null(5, r.suspect != 0, r.suspect);
      face.bind_or_null(6, r.suspect != 0, score).bind_or_null(7, r.cluster != 0, r.cluster);
      face.bind(8, x).bind(9, y - bh / 4);
      face.bind_or_null(10, box, x).bind_or_null(11, box, y).bind_or_null(12, box, bw);
      face.bind_or_null(13, box, bh).bind_or_null(14, box, ((f % 9) - 4) * 2.5);
      face.bind_or_null(15, !manual, x - bw / 5.0).bind_or_null(16, !manual, y - bh / 8.0);
      face.bind_or_null(17, !manual, x + bw / 5.0).bind_or_null(18, !manual, y - bh / 8.0);
      face.bind_or_null(19, !manual, bw).bind_or_null(20, !manual, bh);
      face.bind_or_null(21, !manual && f % 100 != 99, 0).run();
      if (r.suspect != 0) {
        suspect.bind(1, f).bind(2, r.suspect).bind(3, score).run();
        const std::int64_t other = r.suspect % (shape.persons - 1) + 1;
        if (f % 3 == 0 && other != r.suspect && !person_deleted(other))
          suspect.bind(1, f).bind(2, other).bind(3, score - 0.125).run();
      }
      if (r.kind == 9)
        suspect.bind(1, f).bind(2, pick_person(f + 11, shape.persons)).bind(3, 0.25).run();
      if (r.kind >= 4 && f % 7 == 0) {
        std::int64_t other = pick_person(f + 13, shape.persons);
        if (other == r.suspect) other = other % (shape.persons - 1) + 1;
        if (person_deleted(other)) --other;
        if (other != r.suspect) mark.bind(1, f).bind(2, other).run();
      }
    }
  }
  {
    // The first live face of each person with a face thumbnail.
    std::map<std::int64_t, std::int64_t> first_face;
    for (std::size_t i = 0; i < faces.size(); ++i)
      if (faces[i].person != 0 && !faces[i].deleted && faces[i].person % 3 == 0)
        first_face.emplace(faces[i].person, static_cast<std::int64_t>(i) + 1);
    statement thumb(c, "UPDATE persons SET thumbid = ?1 WHERE personid = ?2");
    for (const auto& [person, face] : first_face) thumb.bind(1, face).bind(2, person).run();
  }
  {
    statement group(c, "INSERT INTO groups(_df,groupid,group_name,thumb_auto) VALUES (?1,?2,?3,1)");
    statement member(c, "INSERT OR IGNORE INTO person_groups(groupid,personid) VALUES (?1,?2)");
    for (std::int64_t g = 1; g <= shape.groups; ++g) {
      group.bind_or_null(1, g % 25 == 6, 1).bind(2, g).bind(3, "Group " + std::to_string(g)).run();
      for (std::int64_t k = 0; k < g % 7; ++k) {
        std::int64_t p = (g * 37 + k * 101) % (shape.persons - 1) + 1;
        if (person_deleted(p)) --p;
        member.bind(1, g).bind(2, p).run();
      }
    }
  }
  Data::Lib::Groups(db).update_all_thumbnails();
  transaction.commit();
  return summary;
}

}  // namespace Logic::testing
