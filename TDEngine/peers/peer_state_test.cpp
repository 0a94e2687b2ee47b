/*
 * Checks the data methods of PeerState (albums, photos, people, faces), the combined calls of
 * multiQuery and the arrays a session keeps. The first test compares what eight kinds of peer and
 * account see with the result of independent SQL; the others use tables of arguments and expected
 * replies. Small helpers shrink JSON replies to short strings such as "a1 i2 c0,a9 i0 c1", so a
 * whole reply fits in one comparison. The fixture keeps one session per peer, own() selects the
 * sharing account, and changes to the rows are made before the calls that depend on them.
 */
#include "TDEngine/peers/peer_state.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "TDEngine/peers/peer_state_fixture.hpp"
#include "comm/exception.hpp"

namespace Logic {
namespace peer_state_test {

using testing::parse;
using testing::text;

// The numbers of the ids in an array reply, sorted and joined by ",".
std::string numbers(const json::value& ids) {
  std::vector<std::int64_t> n;
  // Each id is a type letter followed by its number, so "i12" becomes 12. An id without a number
  // makes stoll throw and the test fails.
  for (const json::value& id : ids.get_array())
    n.push_back(std::stoll(id.get_string().str().substr(1)));
  // Sorts as numbers, so 10 follows 9 as it does in the ORDER BY of the SQL these strings are
  // compared with; sorting the ids as text would put 10 first.
  std::sort(n.begin(), n.end());
  std::string out;
  for (const std::int64_t v : n) out += (out.empty() ? "" : ",") + std::to_string(v);
  return out;
}

// The members `key` of an array of objects, as `numbers`.
std::string numbers_of(const json::value& objects, const char* key) {
  // Gathers the ids in a new array so that `numbers` does the cutting, sorting and joining.
  json::value ids = json::value::make_array();
  for (const json::value& o : objects.get_array()) ids.push_back(o[key]);
  return numbers(ids);
}

// The strings `key` of an array of objects (or the array's own strings), in order.
std::string in_order(const json::value& reply, const char* key = nullptr) {
  std::string out;
  for (const json::value& e : reply.get_array()) {
    // Without a key the element itself is taken, which is the form of the replies that list bare
    // ids.
    const json::value& v = key ? e[key] : e;
    // Strings are added without their JSON quotes, anything else as its JSON text.
    out += (out.empty() ? "" : ",") + (v.is_string() ? v.get_string().str() : text(v));
  }
  return out;
}

// Albums as "id[ iImageCount][ cChildCount]", in order; an error as its text.
std::string album_list(const std::string& reply) {
  // An error text does not begin with a bracket and is passed through, so a table can hold lists
  // and errors in one column.
  if (!reply.starts_with("[")) return reply;
  std::string out;
  const json::value albums = parse(reply);
  for (const json::value& a : albums.get_array()) {
    out += (out.empty() ? "" : ",") + a["AlbumId"].get_string().str();
    // Counts are written only when the reply has the member, so an absent count and a count of 0
    // look different: "a1" against "a1 i0".
    if (a.count("ImageCount")) out += " i" + text(a["ImageCount"]);
    if (a.count("ChildCount")) out += " c" + text(a["ChildCount"]);
  }
  return out;
}

// Adds nothing to the base; it gives the tests here a suite name of their own.
class PeerStateTest : public testing::peer_state_test_base {};

// Who sees what: every data method against the photos that hand-written SQL, run by the sqlite3
// tool on the closed library, finds present, unhidden and in the albums the rules grant.
TEST_F(PeerStateTest, EachMethodShowsOnlyWhatTheRulesGrant) {
  // One row per kind of peer and account. `albums` feeds the SQL and not the calls, so it states
  // the grant independently of the code under test.
  struct scenario {
    const char* name;
    const char* own;
    std::int64_t peer;
    const char* albums;  // the albums granted (SQL list); null: none granted
    bool recognised;
    const char* thumbnail_and_blocks;  // photo 1's thumbnail, photo 1's and photo 5's blocks
  };
  // Stands in a row for all three fetches being refused; it is spelled out into the full text
  // further down.
  const char* not_found = "error 9: image not found";
  // Where a row reads "ok ok" followed by an error, photo 1 can be fetched by thumbnail and by
  // block, while photo 5, which lies in no album, is refused even to a peer that may see nearly
  // all albums.
  const scenario scenarios[] = {
      {"own grant and the group's", "Me", 1, "1,2,5,6,9", true, "ok ok|error 9: image not found"},
      {"own grant only", "Me", 2, "4", true, "ok ok|error 9: image not found"},
      {"the group's grant only", "Me", 4, "5,6,9", true, not_found},
      {"deny mode", "Other", 2, "1,2,4,5,6,7,9", true, "ok ok|error 9: image not found"},
      {"peer in state 2", "Me", 3, nullptr, false, "[] []|[]"},
      {"unknown peer", "Me", 99, nullptr, false, "[] []|[]"},
      {"sharing is the string true", "Str", 1, nullptr, true, not_found},
      {"sharing is false", "Off", 1, nullptr, true, not_found},
  };
  std::vector<std::string> ours;
  std::string oracle;
  // Both hashes are read up front and used for all scenarios; a peer that may not see the photo is
  // thus refused a hash that exists.
  const std::string hash1 = rows("SELECT file_hash FROM images WHERE imageid = 1");
  const std::string hash5 = rows("SELECT file_hash FROM images WHERE imageid = 5");
  for (const scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    // Switches to the account of this scenario before any call; sessions of the same peer live on
    // from one scenario to the next and have to follow the change.
    own(s.own);
    // Only errors and "[]" keep their text; any other reply becomes "ok", since the content of the
    // images is not the subject here.
    const auto outcome = [&](const std::string& method, const std::string& args) {
      const std::string r = call(s.peer, method, args);
      if (r.starts_with("error") || r == "[]") return r;
      return std::string("ok");
    };
    const std::string thumbnail = outcome("getThumbnail", R"({"FileHash":")" + hash1 + R"("})");
    const std::string block =
        outcome("getPhotoBlock", R"({"FileHash":")" + hash1 + R"(","Offset":0,"Size":10})");
    const std::string block5 =
        outcome("getPhotoBlock", R"({"FileHash":")" + hash5 + R"(","Offset":0,"Size":10})");
    // Both sides are compared as strings by content, not as pointers. The short form becomes the
    // error twice, a bar, and the error again, matching the layout built in the next check.
    const std::string expected_fetches =
        std::string(s.thumbnail_and_blocks) == not_found
            ? std::string(not_found) + " " + not_found + "|" + not_found
            : s.thumbnail_and_blocks;
    EXPECT_EQ(thumbnail + " " + block + "|" + block5, expected_fetches);
    // The album types are the same for all peers, also for one that is unknown or in state 2, so
    // this holds in each scenario.
    EXPECT_EQ(call(s.peer, "albumTypes").substr(0, 10), R"([{"AlbumOr)");
    // One line per scenario with four lists parted by bars: albums, photos, people, faces. The SQL
    // below has to print the same layout.
    ours.push_back(numbers_of(value(s.peer, "albums"), "AlbumId") + "|" +
                   numbers(value(s.peer, "photos", R"({"Query": [], "requestedDetails": 0})")) +
                   "|" + numbers_of(value(s.peer, "people"), "PersonId") + "|" +
                   numbers_of(value(s.peer, "faces"), "FaceId"));
    // Four empty lists leave just the three bars. This covers both an unrecognised peer, which is
    // answered "[]", and a recognised one to whom nothing is granted.
    if (!s.recognised || !s.albums) {
      oracle += "SELECT '|||';";
      continue;
    }
    // A photo may lie in several granted albums, so DISTINCT lets it count once.
    const std::string visible =
        "SELECT DISTINCT i.imageid FROM images i JOIN album_images l ON l.imageid = i.imageid "
        "WHERE i.present AND NOT i.hidden AND l.albumid IN (" +
        std::string(s.albums) + ")";
    // `up` starts with the granted albums that hold a visible photo and climbs to their parents,
    // since an album is also listed for a photo below it. UNION drops albums reached twice, which
    // also ends the recursion. Faces without a person are left out of the last list because
    // "faces" omits them by default. The ordered subqueries give the lists the order that
    // `numbers` produces.
    oracle +=
        "WITH RECURSIVE up(a) AS (SELECT l.albumid FROM album_images l JOIN images i ON "
        "i.imageid = l.imageid WHERE i.present AND NOT i.hidden AND l.albumid IN (" +
        std::string(s.albums) +
        ") UNION SELECT p.album_parentid FROM albums p JOIN up ON p.albumid = up.a WHERE "
        "p.album_parentid IS NOT NULL) SELECT (SELECT ifnull(group_concat(a), '') FROM (SELECT a "
        "FROM up ORDER BY a)) || '|' || (SELECT ifnull(group_concat(imageid), '') FROM (" +
        visible +
        " ORDER BY 1)) || '|' || (SELECT ifnull(group_concat(personid), '') FROM (SELECT "
        "DISTINCT personid FROM faces WHERE personid IS NOT NULL AND imageid IN (" +
        visible +
        ") ORDER BY 1)) || '|' || (SELECT ifnull(group_concat(faceid), '') FROM (SELECT faceid "
        "FROM faces WHERE personid IS NOT NULL AND imageid IN (" +
        visible + ") ORDER BY 1));";
  }
  // The sessions go first and then the library, so that the sqlite3 tool works on a database
  // nobody here holds open.
  sessions_.clear();
  close();
  std::string joined;
  // The tool prints one line per SELECT, so the lines are joined in the order of the scenarios and
  // a single comparison covers them all.
  for (const std::string& line : ours) joined += line + "\n";
  EXPECT_EQ(joined, sql(oracle));
  // The oracle itself: the first scenario sees photos 1, 2, 7, 8 and 9.
  EXPECT_EQ(ours.front(), "1,2,5,6,9|1,2,7,8,9|1,2|1,2");
}

// Dots in a method name are dropped and the next letter raised, so "album.types" is albumTypes; an
// error still quotes the name as it was sent. For multiQuery one failing sub-call fails the whole
// call: the unknown third method leaves no trace of the two answers before it.
TEST_F(PeerStateTest, NamesAreNormalisedAndMultiQueryCombinesCalls) {
  EXPECT_EQ(call(1, "album.types"), call(1, "albumTypes"));
  EXPECT_EQ(call(1, "multi.query", R"({"queries": []})"), "[]");
  // In the nested case the brackets of "[[["i1"]]]" are, from the outside, the outer multiQuery,
  // the inner one and the list of photos. The remaining rows break one part of the arguments each:
  // the list, a query, its method, its args.
  struct {
    const char* method;
    const char* args;
    std::string expected;
  } cases[] = {
      {"photos.count", "{}", "error 2: method 'photos.count' was not found"},
      {"...", "{}", "error 2: method '...' was not found"},
      {"", "{}", "error 2: method '' was not found"},
      {"multiQuery",
       R"({"queries": [{"method": "albumTypes", "args": {}}, {"method": "photos", "args":
          {"Query": [{"imageid": "i1"}], "requestedDetails": 0}}, {"method": "nothing",
          "args": {}}]})",
       "error 2: method 'nothing' was not found"},
      {"multiQuery",
       R"({"queries": [{"method": "multiQuery", "args": {"queries": [{"method": "photos",
          "args": {"Query": [{"imageid": "i1"}], "requestedDetails": 0}}]}}]})",
       R"([[["i1"]]])"},
      {"multiQuery", "{}", "error 5: json::bad_get: expected array but found null"},
      {"multiQuery", R"({"queries": [1]})",
       "error 5: json::bad_get: expected object but found integer"},
      {"multiQuery", R"({"queries": [{"method": 1, "args": {}}]})",
       "error 5: json::bad_get: expected string but found integer"},
      {"multiQuery", R"({"queries": [{"method": "albums"}]})",
       "error 5: json::bad_get: expected object but found null"},
  };
  for (const auto& c : cases) EXPECT_EQ(call(1, c.method, c.args), c.expected) << c.method;
}

TEST_F(PeerStateTest, MultiQueryNestingAndSubCallsAreBounded) {
  // Four levels answer; a fifth, or an array call inside an array call, is refused.
  const auto nested = [](int levels, const std::string& inner) {
    // Wraps from the inside out: one level around x gives {"method": "multiQuery", "args":
    // {"queries": [x]}}.
    std::string q = inner;
    for (int i = 0; i < levels; ++i)
      q = R"({"method": "multiQuery", "args": {"queries": [)" + q + "]}}";
    return q;
  };
  const std::string albums = R"({"method": "albumTypes", "args": {}})";
  // The outermost method is named by call() itself, so only its args are kept. The top call
  // therefore counts as the first level: nested(4, ...) is four levels and not five.
  const auto args_of = [](const std::string& query) { return text(parse(query)["args"]); };
  // Of the five brackets four come from the levels and the fifth from the list that albumTypes
  // returns.
  EXPECT_EQ(call(1, "multiQuery", args_of(nested(4, albums))).substr(0, 6), "[[[[[{");
  EXPECT_EQ(call(1, "multiQuery", args_of(nested(5, albums))), "error 5: multiQuery too deep");
  // There are just four multiQuery levels here, which would answer on their own as shown above;
  // the arrayOpen between them uses up a level too.
  EXPECT_EQ(call(1, "multiQuery",
                 args_of(nested(1, R"({"method": "arrayOpen", "args": {"method": "multiQuery",
                     "args": {"queries": [)" +
                                       nested(2, albums) + "]}}}"))),
            "error 5: multiQuery too deep");
  // The method is refused before its handle matters, so "ah1" need not belong to an open array.
  EXPECT_EQ(call(1, "arrayOpen",
                 R"({"method": "multiQuery", "args": {"queries": [{"method": "arraySlice",
                    "args": {"handle": "ah1"}}]}})"),
            "error 5: method 'arraySlice' cannot run as an array");

  // The text is left open without its closing brackets, so that one more query can be appended for
  // the call that exceeds the limit.
  std::string many = R"({"queries": [)";
  for (int i = 0; i < 256; ++i) many += (i ? "," : "") + albums;
  // 256 sub-calls are the most that is accepted; the next line adds one and is refused.
  EXPECT_EQ(parse(call(1, "multiQuery", many + "]}")).get_array().size(), 256u);
  EXPECT_EQ(call(1, "multiQuery", many + "," + albums + "]}"), "error 5: too many queries");
  // Nested sub-calls count towards the same top call.
  std::string halves = R"({"queries": [)";
  // Each half holds 256 queries and would pass alone, but together they are 512 besides the two
  // multiQuery calls themselves. A count kept per level would miss this.
  for (int i = 0; i < 2; ++i)
    halves += std::string(i ? "," : "") + R"({"method": "multiQuery", "args": )" + many + "]}}";
  EXPECT_EQ(call(1, "multiQuery", halves + "]}"), "error 5: too many queries");
}

// Opens the same query for two peers and checks that a handle works only in its own session and
// that ending one session leaves the other alone.
TEST_F(PeerStateTest, EachSessionKeepsItsOwnArrays) {
  const std::string open = R"({"method": "albums", "args": {}})";
  const json::value a = value(1, "arrayOpen", open);
  const json::value b = value(2, "arrayOpen", open);
  // The lengths are the albums each peer may see: five for peer 1 and only album 4 for peer 2.
  // Equal lengths would not show whose array a slice came from.
  EXPECT_EQ(a["length"].get_integer(), 5);
  EXPECT_EQ(b["length"].get_integer(), 1);
  EXPECT_NE(a["handle"], b["handle"]);
  // Peer 2 uses the handle of peer 1; only the error number is compared.
  EXPECT_EQ(call(2, "arraySlice", R"({"handle": )" + text(a["handle"]) + "}").substr(0, 7),
            "error 9");
  EXPECT_EQ(session(1).arrays().size(), 1u);
  // Destroys the session of peer 1 together with its array; the array of peer 2 must still be
  // there and readable.
  sessions_.erase(1);
  EXPECT_EQ(session(2).arrays().size(), 1u);
  EXPECT_EQ(
      numbers_of(value(2, "arraySlice", R"({"handle": )" + text(b["handle"]) + "}"), "AlbumId"),
      "4");
  // The complaint is about the FileHash that the args lack, so getPhotoBlock did run; a method
  // barred from arrays would be refused by name, as arraySlice is.
  EXPECT_EQ(call(2, "arrayOpen", R"({"method": "getPhotoBlock", "args": {}})"),
            "error 5: json::bad_get: expected string but found null");
}

// Shows the order of the checks. A peer that is not recognised gets "[]" even with no library, a
// recognised one gets error 8, and multiQuery needs the library even for an empty list. The album
// types do not depend on it.
TEST_F(PeerStateTest, WithoutOpenLibraryTheDataMethodsFail) {
  close();
  EXPECT_EQ(call(1, "albums"), "error 8: library not open");
  EXPECT_EQ(call(1, "multiQuery", R"({"queries": []})"), "error 8: library not open");
  EXPECT_EQ(call(3, "albums"), "[]");
  EXPECT_EQ(call(1, "albumTypes").substr(0, 2), "[{");
}

TEST_F(PeerStateTest, AlbumsWithVisiblePhotosInThemOrBelow) {
  own("Other");  // peer-b: every album but 3
  // Album 9 keeps no photo of its own (its child 5 does); album 2 only the hidden photo 3.
  exec("DELETE FROM album_images WHERE albumid = 9 OR (albumid = 2 AND imageid = 2);");
  // Album 2 is asked for but left out, as its only remaining photo is hidden, and it does not
  // count as a child of album 1 either. ChildCount appears by itself when it is above 0;
  // "AlbumCounts": true also writes the 0, as in "a1 i2 c0". The switches need a real boolean: 1
  // and "true" have no effect. An empty AlbumIds list means no albums, not all of them.
  struct {
    const char* args;
    const char* expected;
  } cases[] = {
      {R"({"Order": ["name"]})", "a6,a5 c1,a9 c1,a1,a4"},
      {R"({"Order": ["-name", "size"]})", "a4,a1,a9 c1,a5 c1,a6"},
      {R"({"AlbumIds": ["a1", "a9", "a2"], "ImageCounts": true, "AlbumCounts": true})",
       "a1 i2 c0,a9 i0 c1"},
      {R"({"AlbumIds": ["a9"], "ImageCounts": 1, "AlbumCounts": "true"})", "a9 c1"},
      {R"({"AlbumIds": []})", ""},
      {R"({"Types": ["keyword"]})", "a4"},
      // Default "hierarchy", "name": 6 waits for its parent 5, which comes after 9.
      {R"({"Types": ["fixed"]})", "a9 c1,a5 c1,a6"},
      {R"({"Types": ["fixed"], "ParentId": null})", "a9 c1"},
      {R"({"Types": ["event", "place"]})", "a1"},
      {R"({"ParentId": "a9", "ImageCounts": true})", "a5 i1 c1"},
      {R"({"Order": ["-hierarchy"]})", "a1,a4,a9 c1,a5 c1,a6"},
      {R"({"AlbumIds": "a1"})", "error 5: json::bad_get: expected array but found string"},
      {R"({"ParentId": "i1"})", "error 5: invalid id"},
      {R"({"Types": [1]})", "error 5: json::bad_get: expected string but found integer"},
      {R"({"Order": [1]})", "error 5: json::bad_get: expected string but found integer"},
  };
  // All cases run as peer 2, since the account chosen above grants it nearly everything and the
  // filters alone decide the result.
  for (const auto& c : cases)
    EXPECT_EQ(album_list(call(2, "albums", c.args)), c.expected) << c.args;
  // The reply object itself.
  EXPECT_EQ(call(2, "albums", R"({"AlbumIds": ["a5"]})"),
            R"([{"AlbumId":"a5","ChildCount":1,"Name":"Moved","ParentId":"a9","SN":)" +
                rows("SELECT serial_number FROM albums WHERE albumid = 5") +
                R"(,"Type":"fixed"}])");
}

TEST_F(PeerStateTest, PhotosPlainOrGroupedByTheAlbumsTheQueryNames) {
  // Rotates photo 1 by a quarter turn for the check of its sizes at level 2; the lists of ids do
  // not depend on it.
  exec("UPDATE images SET manipulations = '[{\"rotate\":90}]' WHERE imageid = 1;");
  // At level 0 an albumMembership of 5 is ignored, while at level 1 a 3 is refused. Grouping needs
  // albums named in the query, so an empty query with membership 1 gives nothing. Conditions in
  // the query are combined with "and", and naming a photo does not make it visible: of i1, i3, i4
  // and i5 only i1 remains. The unrecognised peer gets an empty list although its Query is no
  // array.
  struct {
    std::int64_t peer;
    const char* args;
    const char* expected;  // the photo ids in order, or the error
  } cases[] = {
      {1, R"({"Query": [], "requestedDetails": 0, "albumMembership": 5})", "i7,i2,i9,i1,i8"},
      {1, R"({"Query": [], "requestedDetails": 1})", "i7,i2,i9,i1,i8"},
      {1, R"({"Query": [], "requestedDetails": 1, "albumMembership": 1})", ""},
      {1, R"({"Query": [{"albumid": "a1"}, {"imageids": ["i1", "i3", "i4", "i5"]}]})", "i1"},
      {2, R"({"Query": [{"albumids": ["a1", "a4"]}], "requestedDetails": 1,
              "albumMembership": 1})",
       "i1,i6"},
      {1, R"({"Query": [], "requestedDetails": -1})",
       "error 5: invalid value for requestedDetails"},
      {1, R"({"Query": [], "requestedDetails": 1, "albumMembership": 3})",
       "error 5: invalid value for albumMembership"},
      {1, R"({"requestedDetails": 1})", "error 5: json::bad_get: expected array but found null"},
      {1, R"({"Query": [{"albumid": "i1"}], "albumMembership": 1})", "error 5: invalid id"},
      {3, R"({"Query": 5})", ""},
  };
  for (const auto& c : cases) {
    const std::string r = call(c.peer, "photos", c.args);
    // Picks the reader by the form of the reply: "[{" means objects with an ImageId, "[" a list of
    // bare ids or an empty one, and anything else is an error text.
    EXPECT_EQ(
        r.starts_with("[") ? in_order(parse(r), r.starts_with("[{") ? "ImageId" : nullptr) : r,
        c.expected)
        << c.args;
  }

  // Level 2 (a string level counts as absent): sizes after the stored rotation.
  const json::value full =
      value(1, "photos", R"({"Query": [{"imageid": "i1"}], "requestedDetails": "x"})");
  // The raw size is that of the stored picture; the other has width and height exchanged by the
  // rotation of 90 degrees set at the start.
  EXPECT_EQ(text(full.at(0)["RawWidth"]) + "x" + text(full.at(0)["RawHeight"]) + " " +
                text(full.at(0)["Width"]) + "x" + text(full.at(0)["Height"]),
            "64x48 48x64");
  EXPECT_EQ(full.at(0)["FileHash"],
            json::value(rows("SELECT file_hash FROM images WHERE imageid = 1")));
  // A peer must not be told about these two states of a photo, so the members have to be absent
  // and not merely false.
  EXPECT_FALSE(full.at(0).count("Hidden") || full.at(0).count("Processed"));
  // Level 1: "ImageId", the three dates, "DatePrecision", "Caption", "SN".
  EXPECT_EQ(value(1, "photos", R"({"Query": [{"imageid": "i1"}], "requestedDetails": 1})")
                .at(0)
                .get_object()
                .size(),
            7u);

  // Grouped by the branch of album 9: groups by type, then name; the first photo of a group
  // carries the album's name, parent and path.
  const auto grouped = [&](const char* branch, int membership) {
    // Writes each photo as "photo@album" and adds parent, name and path in parentheses only if the
    // entry carries them, so the expected strings also show which entries do.
    std::string out;
    const json::value r = value(1, "photos",
                                std::string(R"({"Query": [{"branchid": ")") + branch +
                                    R"("}], "requestedDetails": 1, )" + R"("albumMembership": )" +
                                    std::to_string(membership) + "}");
    for (const json::value& p : r.get_array()) {
      out += (out.empty() ? "" : " ") + p["ImageId"].get_string().str() + "@" +
             p["AlbumId"].get_string().str();
      // The name decides for all three members; a parent that is null is still printed, as "null".
      if (p.count("AlbumName"))
        out += "(" + text(p["AlbumParentId"]) + " " + text(p["AlbumName"]) + " " +
               text(p["AlbumPath"]) + ")";
    }
    return out;
  };
  EXPECT_EQ(
      grouped("a9", 1),
      R"(i8@a6("a5" "Child" ["Child","Moved","Newer"]) i7@a5("a9" "Moved" ["Moved","Newer"]) )"
      R"(i9@a9(null "Newer" ["Newer"]))");
  // Album 5 does have a parent, as the reply for album 9 shows, but it is the top of the branch
  // asked for here: its parent becomes null and the paths end at "Moved".
  EXPECT_EQ(grouped("a5", 1),
            R"(i8@a6("a5" "Child" ["Child","Moved"]) i7@a5(null "Moved" ["Moved"]))");
  // Photo 2 lies in both albums and is listed once in each group. Photo 1 comes second in the
  // group of album 1 and so carries no album details.
  EXPECT_EQ(grouped("a1", 1), R"(i2@a2("a1" "Day one" ["Day one","Rome 2009"]) )"
                              R"(i2@a1(null "Rome 2009" ["Rome 2009"]) i1@a1)");
  // Membership 2 repeats the album details on each photo, so photo 1 now has them as well.
  EXPECT_EQ(grouped("a1", 2), R"(i2@a2("a1" "Day one" ["Day one","Rome 2009"]) )"
                              R"(i2@a1(null "Rome 2009" ["Rome 2009"]) )"
                              R"(i1@a1(null "Rome 2009" ["Rome 2009"]))");
}

TEST_F(PeerStateTest, PeopleAndFacesOnlyThroughVisiblePhotos) {
  // John twice on photo 2; Hal only on the hidden photo 3; Zed only on photo 10 (album 3, not
  // shared with peer-a); an external id for Anna.
  exec(
      "INSERT INTO persons(personid,first_name,last_name) VALUES (3,'Hal',NULL),(4,'Zed','a');"
      "INSERT INTO faces(faceid,imageid,personid) VALUES (6,2,2),(7,3,3),(8,10,4);"
      "INSERT INTO external_persons(externalid,personid) VALUES ('ext-1',1);");
  // Asking for an id does not reveal it: f7 is on a hidden photo, f8 in an album not shared, and
  // f3 has no person and would need IncludeUnknown, so only f1 is left of the four. That switch
  // must be the boolean true, not a string. An empty list of ids gives nothing, even beside a
  // query that matches. An Order that is no array is ignored, but a wrong element inside one is an
  // error.
  struct {
    std::int64_t peer;
    const char* method;
    const char* args;
    const char* expected;  // ids in order, or the error
  } cases[] = {
      {1, "people", "{}", "p1,p2"},
      {1, "people", R"({"requestedDetails": 0})", "p1,p2"},
      {1, "people", R"({"PersonIds": ["p3", "p4"]})", ""},
      {1, "people", R"({"PersonIds": []})", ""},
      {1, "people", R"({"PersonIds": ["p2", "p4"], "requestedDetails": 0})", "p2"},
      {1, "people", R"({"Order": ["-lastname", "firstname"]})", "p1,p2"},
      {1, "people", R"({"Order": ["lastname"], "requestedDetails": 0})", "p2,p1"},
      {1, "people", R"({"Order": 1})", "p1,p2"},
      {1, "people", R"({"Order": [1]})",
       "error 5: json::bad_get: expected string but found integer"},
      {1, "people", R"({"PersonIds": "p1"})",
       "error 5: json::bad_get: expected array but found string"},
      {1, "people", R"({"PersonIds": ["f1"]})", "error 5: invalid id"},
      {2, "people", "{}", "p1"},
      {1, "faces", "{}", "f1,f2,f6"},
      {1, "faces", R"({"IncludeUnknown": true})", "f1,f2,f6,f3,f4"},
      {1, "faces", R"({"IncludeUnknown": "true"})", "f1,f2,f6"},
      {1, "faces", R"({"FaceIds": [], "Query": [{"imageid": "i1"}]})", ""},
      {1, "faces", R"({"FaceIds": ["f1", "f7", "f8", "f3"]})", "f1"},
      {1, "faces", R"({"Query": [{"imageid": "i2"}]})", "f2,f6"},
      {1, "faces", R"({"Query": [{"imageid": "i3"}], "IncludeUnknown": true})", ""},
      {2, "faces", "{}", "f1"},
      {1, "faces", R"({"FaceIds": "f1"})",
       "error 5: json::bad_get: expected array but found string"},
  };
  for (const auto& c : cases) {
    const std::string r = call(c.peer, c.method, c.args);
    // The two methods name their ids differently. With requestedDetails 0 the reply is a list of
    // bare ids and the key is not used.
    const char* key = std::string(c.method) == "faces" ? "FaceId" : "PersonId";
    EXPECT_EQ(r.starts_with("[") ? in_order(parse(r), r.starts_with("[{") ? key : nullptr) : r,
              c.expected)
        << c.method << " " << c.args;
  }
  // John has two faces on photo 2, yet his ImageCount is 1: photos are counted, not faces.
  EXPECT_EQ(call(1, "people", R"({"requestedDetails": 2, "Order": ["firstname"]})"),
            R"([{"ExternalIds":["ext-1"],"FirstName":"Anna","ImageCount":1,"LastName":"Smith",)"
            R"("PersonId":"p1","SN":0},{"ExternalIds":[],"FirstName":"John","ImageCount":1,)"
            R"("LastName":"Rome","PersonId":"p2","SN":0}])");
  // The string "2" is not taken as level 2, so the entry comes without the ImageCount it has
  // above.
  EXPECT_EQ(call(1, "people", R"({"requestedDetails": "2", "PersonIds": ["p1"]})"),
            R"([{"ExternalIds":["ext-1"],"FirstName":"Anna","LastName":"Smith","PersonId":"p1",)"
            R"("SN":0}])");
  const json::value face = value(1, "faces", R"({"FaceIds": ["f1"]})").at(0);
  // text() keeps the JSON quotes, so the two ids stand side by side as "i1""p1".
  EXPECT_EQ(text(face["ImageId"]) + text(face["PersonId"]), R"("i1""p1")");
}

}  // namespace peer_state_test
}  // namespace Logic
