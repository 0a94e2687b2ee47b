#include "TDEngine/ui_people/ui_faces.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TDEngine/library/engine_table_operations.hpp"
#include "TDEngine/testing/ui_harness.hpp"
#include "TDEngine/testing/ui_test_methods.hpp"
#include "TDEngine/ui_people/ui_face_world.hpp"
#include "comm/exception.hpp"
#include "comm/test_log.hpp"
#include "icache/image_fixtures.hpp"

namespace Logic {
namespace ui_faces_test {

using testing::parse;
using testing::text;

// A remote conversation answering from a given method table.
class table_remote_ui : public RemoteUI {
 public:
  explicit table_remote_ui(MethodTable& table) : table_(table) {}
  comm::state::handler find_method(const std::string& method) override {
    return table_.find(method);
  }

 private:
  MethodTable& table_;
};

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(line);
  return lines;
}

// The face ids of a reply's objects, in order (the local UI's form n * 16 + 7).
std::vector<std::int64_t> face_ids(const json::value& faces) {
  std::vector<std::int64_t> ids;
  for (const json::value& face : faces.get_array())
    ids.push_back((face["FaceId"].get_integer() - 7) / 16);
  return ids;
}

std::vector<std::int64_t> sorted(std::vector<std::int64_t> v) {
  std::sort(v.begin(), v.end());
  return v;
}

std::string keys(const json::value& object) {
  std::string out;
  for (const auto& [key, value] : object.get_object()) out += std::string(key.view()) + " ";
  return out;
}

// The library's faces with the face world on it (face n: 16n + 7, person n: 16n + 9).
class FaceMethods : public testing::ui_harness_test {
 protected:
  void SetUp() override {
    ui_harness_test::SetUp();
    if (!has_tool("python3 --version") || !has_tool("sqlite3 -version"))
      GTEST_SKIP() << "python3 or sqlite3 missing";
  }

  // The replies to `calls` (one {"method", "args"} a line): the "data" of each, or the reply
  // itself when it carries an error.
  std::vector<json::value> replies(std::uint16_t port, const std::vector<std::string>& calls) {
    std::string input;
    for (const std::string& c : calls) input += c + "\n";
    std::vector<json::value> out;
    for (const std::string& line : split_lines(python(port, input))) {
      json::value reply = parse(line);
      out.push_back(reply["code"].get_integer() == 0 ? reply["data"] : reply);
    }
    EXPECT_EQ(out.size(), calls.size());
    out.resize(calls.size());
    return out;
  }
  static std::string details(const std::string& args) {
    return R"({"method": "getFaceDetails", "args": )" + args + "}";
  }

  // The numbers of the oracle's one-column rows.
  std::vector<std::int64_t> oracle_ids(const std::string& query) {
    std::vector<std::int64_t> ids;
    for (const std::string& line : split_lines(oracle(query))) ids.push_back(std::stoll(line));
    return ids;
  }
};

// The live faces joined with their photos.
constexpr const char* face_rows =
    "SELECT f.faceid FROM live_faces f JOIN images i ON i.imageid = f.imageid WHERE ";
const std::string listed = "(i.present OR (f.personid IS NOT NULL AND f.dirty_sem IS NOT NULL))";

// Scopes and kinds as one table, each against the rows sqlite3 selects.
TEST_F(FaceMethods, ScopesAndKindsSelectTheRowsOfTheirConditions) {
  testing::build_face_world(*library_, testing::small_face_world);
  struct row {
    std::string args;
    std::string where;  // empty: the reply is []
  };
  const std::string unknown = "f.personid IS NULL AND f.suspectid IS NULL";
  const std::string suspect = "f.personid IS NULL AND f.suspectid IS NOT NULL";
  const std::string person = "f.personid IS NOT NULL AND f.dirty_sem IS NOT NULL";
  const std::string manual = "f.personid IS NOT NULL AND f.dirty_sem IS NULL";
  const std::string persons = "(2, 3, 5)";
  const std::vector<row> cases = {
      {"{}", listed},
      {R"({"FaceTypes": ["unknown"]})", "i.present AND " + unknown},
      {R"({"FaceTypes": ["suspect"]})", "i.present AND " + suspect},
      {R"({"FaceTypes": ["person"]})", person},
      {R"({"FaceTypes": ["manual"]})", "i.present AND " + manual},
      {R"({"FaceTypes": ["manual", "nobody", "unknown"]})",
       "i.present AND ((" + manual + ") OR (" + unknown + "))"},
      {R"({"FaceTypes": ["suspect", "manual"]})",
       "i.present AND ((" + manual + ") OR (" + suspect + "))"},
      {R"({"FaceTypes": []})", ""},
      {R"({"FaceIds": []})", ""},
      {R"({"PersonIds": []})", ""},
      {R"({"PersonIds": [41, "p3", ["p", 5]], "FaceTypes": ["unknown"]})", ""},
      // Ids in every form; soft-deleted face 97 and the absent photo's unnamed faces are left out.
      {R"({"FaceIds": [23, "f2", ["f", 3], {"f": 97}, 1559, 1575, 1591, 1607]})",
       listed + " AND f.faceid IN (1, 2, 3, 97, 97, 98, 99, 100)"},
      {R"({"PersonIds": [41, "p3", ["p", 5]]})", listed + " AND ((f.personid IN " + persons +
                                                     ") OR (" + suspect + " AND f.suspectid IN " +
                                                     persons + "))"},
      {R"({"PersonIds": [41, "p3", ["p", 5]], "FaceTypes": ["suspect"]})",
       "i.present AND " + suspect + " AND f.suspectid IN " + persons},
      // A query lists only faces of present photos, also those of persons.
      {R"({"Query": [{"hidden": true}]})", "i.present AND i.hidden"},
      {R"({"Query": [{"hidden": false}], "FaceTypes": ["person"]})",
       "i.present AND NOT i.hidden AND " + person},
  };
  std::vector<std::string> calls;
  for (const row& c : cases) calls.push_back(details(c.args));
  const std::uint16_t port = serve({&register_face_methods});
  const std::vector<json::value> got = replies(port, calls);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const std::vector<std::int64_t> expected =
        cases[i].where.empty() ? std::vector<std::int64_t>()
                               : oracle_ids(face_rows + cases[i].where + " ORDER BY 1;");
    ASSERT_TRUE(got[i].is_array()) << cases[i].args << " " << text(got[i]);
    EXPECT_EQ(sorted(face_ids(got[i])), expected) << cases[i].args;
    if (cases[i].where.size() > 20) {
      EXPECT_FALSE(expected.empty()) << cases[i].args;
    }
  }
}

// "Details" chooses the members by its low 32 bits; face types give the "type" ranks in their
// order, a name of no kind counting its place and logged once.
TEST_F(FaceMethods, DetailsAndFaceTypeRanks) {
  testing::build_face_world(*library_, testing::small_face_world);
  serve({&register_face_methods});
  const auto local = std::make_shared<testing::table_local_ui>(*table_);
  const auto call = [&](const std::string& args) {
    const testing::reply r = testing::call(*local, "getFaceDetails", parse(args));
    EXPECT_EQ(r.code, 0) << r.error;
    return r.value;
  };
  const std::string plain = "FaceId ImageId PersonId ";
  const std::string in_photo =
      "FaceId ImageBottomLeft ImageBottomRight ImageBox ImageId ImageLeftEye ImageRightEye "
      "ImageTag ImageTopLeft ImageTopRight PersonId RawBox RawTag SN ";
  const std::string in_crop = "FaceDimensions FaceId FaceLeftEye FaceRightEye ImageId PersonId SN ";
  const std::string both =
      "FaceDimensions FaceId FaceLeftEye FaceRightEye ImageBottomLeft ImageBottomRight ImageBox "
      "ImageId ImageLeftEye ImageRightEye ImageTag ImageTopLeft ImageTopRight PersonId RawBox "
      "RawTag SN ";
  const struct {
    const char* details;
    std::string keys;
  } cases[] = {{"0", plain},
               {"1", in_photo},
               {"2", in_crop},
               {"3", both},
               {"4", "FaceId ImageId PersonId SN "},
               {"4294967296", plain},
               {"-1", both},
               {"null", plain}};
  for (const auto& c : cases) {
    // Face 1 is named, on a present photo without edits.
    const json::value faces =
        call(R"({"FaceIds": [23], "Details": )" + std::string(c.details) + "}");
    ASSERT_EQ(faces.get_array().size(), 1u) << c.details;
    EXPECT_EQ(keys(faces.at(0)), c.keys) << c.details;
  }
  // Face 17 is unnamed, in a cluster with more listed faces; face 4 is suggested.
  EXPECT_EQ(keys(call(R"({"FaceIds": [279, 295]})").at(0)),
            "ClusterId FaceId ImageId PersonId SuspectIds ");
  EXPECT_EQ(text(call(R"({"FaceIds": [71]})").at(0)["SuspectIds"]).substr(0, 1), "[");
  EXPECT_EQ(call(R"({"FaceIds": [71]})").at(0)["SuspectIds"].get_array().size(), 1u);

  comm::testing::log_capture log(applog::WARNING);
  const json::value typed =
      call(R"({"FaceTypes": ["manual", "nobody", "unknown"], "Order": ["type"]})");
  EXPECT_EQ(log.messages(applog::WARNING),
            std::vector<std::string>{"getFaceDetails: invalid face type 'nobody'"});
  bool seen_unknown = false;
  std::size_t manual = 0;
  for (const json::value& face : typed.get_array()) {
    const bool unnamed = face["PersonId"].is_null();
    if (unnamed) seen_unknown = true;
    EXPECT_FALSE(!unnamed && seen_unknown) << "a manual face after an unnamed one";
    manual += !unnamed;
  }
  EXPECT_GT(manual, 0u);
  EXPECT_TRUE(seen_unknown);
}

// The reference ordering: sqlite3's rows of every listed face, sorted by a chain in Python with
// the ordering rules written out on their own.
constexpr const char* reference_sort = R"PY(
import functools, json, sys
rows = [line.rstrip("\n").split("|") for line in open(sys.argv[1], encoding="utf-8") if line.strip()]
faces = []
for face, person, suspect, conf, cluster, dirty, date, first, last in rows:
    r = {"face": int(face), "date": date, "first": first, "last": last, "cluster": None}
    if person:
        r["rank"] = 3 if dirty else 4
        r["person"], r["conf"] = int(person), -1000.0
    elif suspect:
        r["rank"], r["person"], r["conf"] = 2, int(suspect), -float(conf or 0)
    else:
        r["rank"], r["person"], r["conf"] = 1, -666666666, 0.0
        if cluster:
            r["cluster"] = int(cluster)
    faces.append(r)
counts = {}
for r in faces:
    if r["cluster"] is not None:
        counts[r["cluster"]] = counts.get(r["cluster"], 0) + 1
def sign(x):
    return (x > 0) - (x < 0)
def names(a, b):
    if not a or not b:
        return (not a) - (not b)
    return sign((a > b) - (a < b))
def step(name, a, b):
    if name == "type": return sign(a["rank"] - b["rank"])
    if name == "confidence": return sign(a["conf"] - b["conf"])
    if name == "personid": return sign(a["person"] - b["person"])
    if name == "firstname": return names(a["first"], b["first"])
    if name == "lastname": return names(a["last"], b["last"])
    if name == "imagedate": return sign((a["date"] > b["date"]) - (a["date"] < b["date"]))
    ca = counts.get(a["cluster"], 0) if a["cluster"] is not None else 0
    cb = counts.get(b["cluster"], 0) if b["cluster"] is not None else 0
    ida = a["cluster"] if a["cluster"] is not None else -666666666
    idb = b["cluster"] if b["cluster"] is not None else -666666666
    return sign(cb - ca) or sign(ida - idb) or sign(a["face"] - b["face"])
for line in open(sys.argv[2]):
    chain = json.loads(line)
    def compare(a, b):
        for term in chain:
            d = step(term.lstrip("-"), a, b)
            if d:
                return -d if term.startswith("-") else d
        return 0
    print(" ".join(str(r["face"]) for r in sorted(faces, key=functools.cmp_to_key(compare))))
)PY";

// Random chains of orderings on 5,000 faces equal the reference; every chain holds "cluster"
// (which ends in the face id), so each order is total.
TEST_F(FaceMethods, OrderingChainsEqualTheReference) {
  testing::build_face_world(*library_, {5000, 200, 20});
  const std::vector<std::string> names = {"type",     "confidence", "personid", "firstname",
                                          "lastname", "imagedate",  "cluster"};
  std::mt19937 random(65);
  std::vector<std::vector<std::string>> chains = {
      {"type", "-type", "imagedate", "cluster"},  // a repeated name decides nothing
      {"-firstname", "cluster"},
      {"lastname", "-cluster"},
      {"-personid", "confidence", "cluster"},
  };
  while (chains.size() < 20) {
    std::vector<std::string> chain;
    const std::size_t length = 1 + random() % 4;
    for (std::size_t i = 0; i < length; ++i)
      chain.push_back((random() % 2 ? "-" : "") + names[random() % names.size()]);
    if (std::none_of(chain.begin(), chain.end(),
                     [](const std::string& n) { return n.ends_with("cluster"); }))
      chain.push_back(random() % 2 ? "-cluster" : "cluster");
    chains.push_back(chain);
  }
  std::vector<std::string> calls;
  std::string chain_lines;
  for (const auto& chain : chains) {
    json::value order = json::value::make_array();
    for (const std::string& n : chain) order.push_back(json::value(n));
    calls.push_back(details(R"({"Order": )" + text(order) + "}"));
    chain_lines += text(order) + "\n";
  }
  const std::uint16_t port = serve({&register_face_methods});
  const std::vector<json::value> got = replies(port, calls);

  std::ofstream(path("rows.txt")) << oracle(
      std::string("SELECT f.faceid, f.personid, f.suspectid, f.suspect_conf, "
                  "f.clusterid, f.dirty_sem, i.image_date, p.first_name, p.last_name "
                  "FROM live_faces f JOIN images i ON i.imageid = f.imageid LEFT JOIN "
                  "live_persons p ON p.personid = coalesce(f.personid, f.suspectid) "
                  "WHERE ") +
      listed + ";");
  std::ofstream(path("chains.txt")) << chain_lines;
  std::ofstream(path("sort.py")) << reference_sort;
  const std::vector<std::string> expected = split_lines(testing::command_output(
      "python3 '" + path("sort.py") + "' '" + path("rows.txt") + "' '" + path("chains.txt") + "'"));
  ASSERT_EQ(expected.size(), chains.size());
  for (std::size_t i = 0; i < chains.size(); ++i) {
    ASSERT_TRUE(got[i].is_array()) << text(got[i]);
    std::string order;
    for (const std::int64_t id : face_ids(got[i]))
      order += (order.empty() ? "" : " ") + std::to_string(id);
    EXPECT_EQ(order, expected[i]) << chain_lines;
  }
}

// The local UI's in-process conversation on the served library: cluster locks belong to it.
class ClusterLocks : public FaceMethods {
 protected:
  void SetUp() override {
    FaceMethods::SetUp();
    if (IsSkipped()) return;
    summary_ = testing::build_face_world(*library_, testing::small_face_world);
    serve({&register_face_methods});
    ui_ = std::make_shared<testing::table_local_ui>(*table_);
  }
  json::value call(const std::string& args) {
    const testing::reply r = testing::call(*ui_, "getFaceDetails", parse(args));
    EXPECT_EQ(r.code, 0) << r.error;
    return r.value;
  }
  // The cluster of each listed face that carries one ("ClusterId" in the run's form), in order.
  std::vector<std::int64_t> cluster_ids(const json::value& faces) const {
    std::map<std::string, std::int64_t> known;
    for (std::int64_t c = 1; c <= summary_.clusters; ++c)
      known[text(Data::id_to_json(Data::Lib::ClusterId(c)))] = c;
    std::vector<std::int64_t> ids;
    for (const json::value& face : faces.get_array())
      if (face.count("ClusterId")) ids.push_back(known.at(text(face["ClusterId"])));
    return ids;
  }
  static std::vector<std::int64_t> distinct(const std::vector<std::int64_t>& ids) {
    std::vector<std::int64_t> out;
    for (const std::int64_t id : ids)
      if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
    return out;
  }

  testing::face_world_summary summary_;
  std::shared_ptr<LocalUI> ui_;
};

// Clusters keep their locked places while faces move between them; without a lock the listing
// follows the new sizes.
TEST_F(ClusterLocks, LockedClustersKeepTheirPlacesWhileFacesMove) {
  const std::string page =
      R"({"FaceTypes": ["unknown"], "Order": ["cluster"], "ClusterLock": "k"})";
  const std::vector<std::int64_t> before = distinct(cluster_ids(call(page)));
  ASSERT_GE(before.size(), 3u);
  const std::int64_t biggest = before.front(), smallest = before.back();
  exec("UPDATE faces SET clusterid = " + std::to_string(smallest) +
       " WHERE clusterid = " + std::to_string(biggest) + ";");
  std::vector<std::int64_t> kept = before;
  kept.erase(kept.begin());
  EXPECT_EQ(distinct(cluster_ids(call(page))), kept);
  EXPECT_EQ(distinct(cluster_ids(
                call(R"({"FaceTypes": ["unknown"], "Order": ["-cluster"], "ClusterLock": "k"})"))),
            kept);
  const std::vector<std::int64_t> unlocked =
      distinct(cluster_ids(call(R"({"FaceTypes": ["unknown"], "Order": ["cluster"]})")));
  ASSERT_FALSE(unlocked.empty());
  EXPECT_EQ(unlocked.front(), smallest);
}

// With a lock, single-face clusters listed before the last face of a larger cluster keep their
// "ClusterId"; without one, only clusters of two or more listed faces have it.
TEST_F(ClusterLocks, SingleFaceClustersBeforeTheLastLargerOneKeepTheirId) {
  const std::string args = R"({"FaceTypes": ["unknown"], "Order": ["imagedate"])";
  const json::value plain = call(args + "}");
  const json::value locked = call(args + R"(, "ClusterLock": [1, "a"]})");
  ASSERT_EQ(face_ids(plain), face_ids(locked));
  const std::vector<std::int64_t> faces = face_ids(plain);
  std::map<std::int64_t, std::int64_t> cluster_of;  // face -> cluster
  for (const std::string& line :
       split_lines(oracle("SELECT faceid || ' ' || clusterid FROM live_faces WHERE clusterid "
                          "IS NOT NULL AND personid IS NULL AND suspectid IS NULL;"))) {
    std::istringstream in(line);
    std::int64_t face, cluster;
    in >> face >> cluster;
    cluster_of[face] = cluster;
  }
  std::map<std::int64_t, int> listed_count;
  for (const std::int64_t f : faces)
    if (cluster_of.count(f)) ++listed_count[cluster_of[f]];
  std::size_t last_larger = 0;
  for (std::size_t i = 0; i < faces.size(); ++i)
    if (cluster_of.count(faces[i]) && listed_count[cluster_of[faces[i]]] > 1) last_larger = i;
  int singles_kept = 0;
  for (std::size_t i = 0; i < faces.size(); ++i) {
    const bool clustered = cluster_of.count(faces[i]) != 0;
    const bool larger = clustered && listed_count[cluster_of[faces[i]]] > 1;
    EXPECT_EQ(plain.at(i).count("ClusterId") == 1, larger) << faces[i];
    EXPECT_EQ(locked.at(i).count("ClusterId") == 1, larger || (clustered && i < last_larger))
        << faces[i];
    singles_kept += clustered && !larger && i < last_larger;
  }
  EXPECT_GT(singles_kept, 0);
}

// Eleven keys leave the ten most recently used; a failing call leaves the locks as they were.
TEST_F(ClusterLocks, ElevenKeysEraseTheOldestAndAFailedCallChangesNothing) {
  comm::testing::log_capture log(applog::INFO);
  const auto page = [](const std::string& key) {
    return R"({"FaceTypes": ["unknown"], "FaceIds": [119, 135], "ClusterLock": )" + key + "}";
  };
  for (int key = 1; key <= 10; ++key) call(page(std::to_string(key)));
  // "Order" of the wrong kind fails after the query, before the lock is written.
  EXPECT_NE(
      testing::call(*ui_, "getFaceDetails", parse(R"({"Order": 5, "ClusterLock": "x"})")).code, 0);
  call(page("1"));
  EXPECT_EQ(log.all_messages().find("erasing cluster lock"), std::string::npos);
  call(page(R"({"new": true})"));
  call(page("3"));
  std::vector<std::string> erased;
  for (const std::string& m : log.messages(applog::INFO))
    if (m.starts_with("erasing cluster lock: ")) erased.push_back(m);
  EXPECT_EQ(erased, std::vector<std::string>{"erasing cluster lock: 2"});
}

// Calls of one connection on two threads (a background call beside a direct one) share its
// locks: every page lists the same faces, and the lock table stays whole.
TEST_F(ClusterLocks, CallsOnTwoThreadsShareTheLocks) {
  const std::string page =
      R"({"FaceTypes": ["unknown"], "Order": ["cluster", "imagedate"], "ClusterLock": "k"})";
  const std::vector<std::int64_t> first = face_ids(call(page));
  std::vector<std::vector<std::int64_t>> other(20);
  std::thread beside([&] {
    for (auto& faces : other)
      faces = face_ids(testing::call(*ui_, "getFaceDetails", parse(page)).value);
  });
  for (int i = 0; i < 20; ++i) EXPECT_EQ(face_ids(call(page)), first);
  beside.join();
  for (const auto& faces : other) EXPECT_EQ(faces, first);
  const std::lock_guard lock(ui_->cluster_locks_mutex());
  EXPECT_EQ(ui_->cluster_locks().size(), 1u);
}

// Counts per kind and hidden flag equal sqlite3's; unknown items are null.
TEST_F(FaceMethods, CountsEqualTheOraclePerKindAndHiddenFlag) {
  testing::build_face_world(*library_, testing::small_face_world);
  const std::uint16_t port = serve({&register_face_methods});
  const std::string items = R"("Items": ["faces", "unknown", "suspect", "confirmed", "manual"])";
  const std::vector<json::value> got =
      replies(port, {R"({"method": "facesCounts", "args": {)" + items + "}}",
                     R"({"method": "facesCounts", "args": {"Hidden": null, )" + items + "}}",
                     R"({"method": "facesCounts", "args": {"Hidden": true, )" + items + "}}",
                     R"({"method": "facesCounts", "args": {"Hidden": false, )" + items + "}}",
                     R"({"method": "facesCounts", "args": {"Items": ["faces", "Faces"]}})",
                     R"({"method": "facesCounts", "args": {"Items": []}})",
                     R"({"method": "facesCounts", "args": {}})",
                     R"({"method": "facesCounts", "args": {"Hidden": 1, "Items": []}})"});
  const std::string kinds[] = {
      listed,
      "i.present AND f.suspectid IS NULL AND f.personid IS NULL",
      "i.present AND f.suspectid IS NOT NULL AND f.personid IS NULL",
      "f.dirty_sem IS NOT NULL AND f.personid IS NOT NULL",
      "i.present AND f.dirty_sem IS NULL AND f.personid IS NOT NULL",
  };
  const std::string filters[] = {"1", "1", "i.hidden", "NOT i.hidden"};
  std::string query;
  for (const std::string& filter : filters) {
    query += "SELECT ''";
    for (const std::string& kind : kinds)
      query +=
          " || (SELECT count(*) FROM live_faces f JOIN images i ON i.imageid = f.imageid "
          "WHERE " +
          filter + " AND " + kind + ") || ','";
    query += ";\n";
  }
  const std::vector<std::string> expected = split_lines(oracle(query));
  ASSERT_EQ(expected.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    std::string counts;
    for (const json::value& n : got[i].get_array()) counts += text(n) + ",";
    EXPECT_EQ(counts, expected[i]) << i;
  }
  EXPECT_NE(expected[2], expected[3]);
  EXPECT_EQ(text(got[4]).substr(0, 1), "[");
  EXPECT_EQ(text(got[4].at(1)), "null");
  EXPECT_EQ(text(got[4].at(0)), text(got[0].at(0)));
  EXPECT_EQ(text(got[5]), "[]");
  EXPECT_NE(got[6]["code"].get_integer_or(0), 0);
  EXPECT_NE(got[7]["code"].get_integer_or(0), 0);
}

// The JPEG bytes of a picture `width` x `height`.
std::string jpeg_bytes(const std::string& file, int width, int height) {
  icache::testing::write_jpeg(file, width, height, icache::testing::jpeg_kind::baseline);
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
std::string hex(const std::string& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string out;
  for (const unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Pictures over HTTP as curl sees them: stored crops (scaled on request), a person's face or
// stored thumbnail, and 404 for each thing not found.
TEST_F(FaceMethods, PicturesOverHttp) {
  if (!has_tool("curl --version") || !has_tool("djpeg -version </dev/null"))
    GTEST_SKIP() << "curl or djpeg missing";
  testing::build_face_world(*library_, testing::small_face_world);
  // Stored crops of face 5 (87 in the integer form) and of face 2, the first face of person 3 (its
  // thumbnail face).
  const std::string crop = jpeg_bytes(path("crop.jpg"), 200, 160);
  for (const char* face : {"5", "2"})
    exec(std::string("INSERT INTO faces.face_extracted(faceid, serial_number, extracted_face, "
                     "version) SELECT faceid, serial_number, X'") +
         hex(crop) + "', 2 FROM faces WHERE faceid = " + face + ";");
  ASSERT_EQ(rows("SELECT thumbid FROM persons WHERE personid = 3"), "2");
  // The engine's refusals: a missing face answers 404.
  install_engine_table_operations();
  const std::uint16_t port = serve({&register_face_methods});
  const auto get = [&](const std::string& target, const std::string& body_file) {
    return testing::command_output("curl -sS -i --max-time 60 -o '" + path(body_file) +
                                   "' -w '%{http_code} %{content_type} %{size_download}' "
                                   "'http://127.0.0.1:" +
                                   std::to_string(port) + target + "'");
  };
  const auto body = [&](const std::string& file) {
    std::ifstream in(path(file), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  // The status line and headers come first in the body file (curl -i).
  const auto content = [&](const std::string& file) {
    const std::string all = body(file);
    const std::size_t end = all.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : all.substr(end + 4);
  };
  const auto header = [&](const std::string& file, const std::string& name) {
    const std::string all = body(file);
    const std::size_t at = all.find("\r\n" + name + ": ");
    if (at == std::string::npos) return std::string();
    const std::size_t from = at + name.size() + 4;
    return all.substr(from, all.find("\r\n", from) - from);
  };
  const auto width = [&](const std::string& jpeg) {
    std::ofstream(path("scaled.jpg"), std::ios::binary) << jpeg;
    std::istringstream pnm(testing::command_output("djpeg -pnm '" + path("scaled.jpg") + "'"));
    std::string magic;
    int w = 0, h = 0;
    pnm >> magic >> w >> h;
    return std::pair(w, h);
  };

  EXPECT_EQ(get("/getFace?FaceId=87", "a").substr(0, 15), "200 image/jpeg ");
  EXPECT_EQ(content("a"), crop);
  EXPECT_EQ(header("a", "Content-Length"), std::to_string(crop.size()));
  EXPECT_EQ(header("a", "Cache-Control"), "max-age=36000, public");
  get("/getFace?FaceId=%22f5%22", "b");
  EXPECT_EQ(content("b"), crop);
  EXPECT_EQ(get("/getFace?FaceId=87&MaxWidth=50", "c").substr(0, 4), "200 ");
  const auto [w, h] = width(content("c"));
  EXPECT_EQ(w, 50);
  EXPECT_LE(h, 50);
  EXPECT_EQ(header("c", "Content-Length"), std::to_string(content("c").size()));
  // Person 3's thumbnail is its face 2; person 1's a stored 16 x 16 JPEG served as stored.
  get("/getFace?PersonId=57", "d");
  EXPECT_EQ(content("d"), crop);
  get("/getFace?PersonId=25&MaxWidth=8", "e");
  const std::vector<unsigned char> stored = testing::face_world_detail::thumbnail_jpeg();
  EXPECT_EQ(content("e"), std::string(stored.begin(), stored.end()));
  // An unknown face, an unknown person, a person without a thumbnail (person 2).
  for (const char* target :
       {"/getFace?FaceId=16007", "/getFace?PersonId=16009", "/getFace?PersonId=41"})
    EXPECT_EQ(get(target, "f").substr(0, 4), "404 ") << target;

  const std::vector<json::value> got =
      replies(port, {R"({"method": "getFace", "args": {}})",
                     R"({"method": "getFace", "args": {"FaceId": null, "PersonId": 25}})",
                     R"({"method": "setEyeCoordinates", "args": {}})"});
  EXPECT_NE(text(got[0]["error"]).find("(was: must provide either FaceId or PersonId)"),
            std::string::npos)
      << text(got[0]);
  EXPECT_NE(got[1]["code"].get_integer_or(0), 0);
  EXPECT_NE(text(got[2]["error"]).find("(was: cannot set eye coordinates with zentrova)"),
            std::string::npos)
      << text(got[2]);
  // "MaxHeight" alone makes the whole object the size; "FaceId" wins over "PersonId".
  const auto local = std::make_shared<testing::table_local_ui>(*table_);
  const testing::reply scaled = testing::call(
      *local, "getFace", parse(R"({"FaceId": 87, "PersonId": 16009, "MaxHeight": 40})"));
  ASSERT_EQ(scaled.code, 0) << scaled.error;
  const stdx::binary& picture = scaled.value["Content"].get_binary();
  EXPECT_EQ(scaled.value["Content-Length"].get_integer(),
            static_cast<std::int64_t>(picture.size()));
  EXPECT_EQ(width(std::string(picture.begin(), picture.end())), std::pair(50, 40));
}

// The review list is the distinct suggestions of live faces; the threshold methods report and
// store as the library holds them, and suggestions follow a change at once.
TEST_F(FaceMethods, ReviewListAndSuspectThreshold) {
  testing::build_face_world(*library_, testing::small_face_world);
  const std::uint16_t port = serve({&register_face_methods});
  const auto set = [](const std::string& value) {
    return R"({"method": "setRecognitionParameters", "args": {"SuspectThreshold": )" + value + "}}";
  };
  const std::string status = R"({"method": "getRecognitionStatus", "args": {}})";
  // The JSON text writes whole reals without a fraction; the kinds are checked below.
  const std::vector<json::value> got =
      replies(port, {status, set("1.005"), status, set("\"2\""), status, set("-2"), status,
                     set("7"), status, set("0.5"), set("0.8"),
                     R"({"method": "getUnreviewedIdentities", "args": {}})"});
  EXPECT_EQ(text(got[0]), R"({"SuspectThreshold":1,"SuspectThresholdDefault":1,)"
                          R"("SuspectThresholdMax":4,"SuspectThresholdMin":0})");
  EXPECT_EQ(text(got[1]), "null");
  EXPECT_EQ(got[2], got[0]);
  EXPECT_EQ(got[4], got[0]);
  EXPECT_EQ(text(got[6]["SuspectThreshold"]), "0");
  EXPECT_EQ(text(got[8]["SuspectThreshold"]), "7");
  const auto local = std::make_shared<testing::table_local_ui>(*table_);
  const json::value kinds = testing::call(*local, "getRecognitionStatus").value;
  EXPECT_TRUE(kinds["SuspectThresholdMin"].is_integer());
  EXPECT_TRUE(kinds["SuspectThresholdMax"].is_integer());
  EXPECT_TRUE(kinds["SuspectThresholdDefault"].is_real());
  EXPECT_TRUE(kinds["SuspectThreshold"].is_real());
  const std::string unreviewed = text(got[11]);
  // A threshold that is no finite number (AMF3 can carry NaN) stores nothing.
  json::value not_a_number = json::value::make_object();
  not_a_number["SuspectThreshold"] = json::value(std::nan(""));
  EXPECT_EQ(testing::call(*local, "setRecognitionParameters", not_a_number).code, 0);

  std::string expected = "[";
  for (const std::string& p :
       split_lines(oracle("SELECT DISTINCT suspectid FROM live_faces WHERE suspectid IS NOT NULL "
                          "ORDER BY 1;")))
    expected += (expected.size() > 1 ? "," : "") + std::to_string(std::stoll(p) * 16 + 9);
  EXPECT_EQ(unreviewed, expected + "]");
  EXPECT_GT(unreviewed.size(), 2u);

  // After 7 (all cleared), 0.5 (each unnamed face gets its best admissible suspect) and 0.8
  // (those below it cleared), each unnamed face is suggested its best admissible suspect scoring
  // at least 0.8, or nothing: admissible when not marked as not the person and the person is
  // not named on the photo.
  const std::string admissible =
      "FROM face_suspects s WHERE s.faceid = f.faceid AND NOT EXISTS (SELECT 1 FROM not_persons n "
      "WHERE n.faceid = f.faceid AND n.personid = s.personid) AND NOT EXISTS (SELECT 1 FROM "
      "live_faces g WHERE g.imageid = f.imageid AND g.personid = s.personid) AND s.zvr_score >= "
      "0.8";
  EXPECT_EQ(oracle("SELECT val FROM config_vars WHERE name = 'recognition/suspect_threshold';\n"
                   "SELECT count(*) FROM live_faces f WHERE f.personid IS NULL AND (coalesce("
                   "f.suspect_conf, -1) != coalesce((SELECT max(s.zvr_score) " +
                   admissible + "), -1) OR (f.suspectid IS NOT NULL AND NOT EXISTS (SELECT 1 " +
                   admissible +
                   " AND s.personid = f.suspectid AND s.zvr_score = f.suspect_conf)));\n"
                   "SELECT count(*) > 0 FROM live_faces WHERE suspect_conf >= 0.8;"),
            "0.8\n0\n1\n");
}

// The local UI's methods are refused to a remote UI; the readers answer it.
TEST_F(FaceMethods, RemoteUiGetsTheReadersOnly) {
  testing::build_face_world(*library_, testing::small_face_world);
  serve({&register_face_methods});
  const auto remote = std::make_shared<table_remote_ui>(*table_);
  for (const char* name : {"setEyeCoordinates", "setRecognitionParameters", "getRecognitionStatus"})
    EXPECT_EQ(testing::call(*remote, name).code, comm::method_not_found::kind_value) << name;
  const testing::reply faces =
      testing::call(*remote, "getFaceDetails", parse(R"({"FaceIds": ["f1"]})"));
  ASSERT_EQ(faces.code, 0) << faces.error;
  EXPECT_EQ(faces.value.at(0)["FaceId"], Data::id_to_json(Data::Lib::FaceId(1)));
  EXPECT_EQ(testing::call(*remote, "facesCounts", parse(R"({"Items": []})")).code, 0);
}

}  // namespace ui_faces_test
}  // namespace Logic
