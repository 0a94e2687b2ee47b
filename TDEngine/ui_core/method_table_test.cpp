/*
 * Checks how a method table turns incoming names into handlers and decides which conversations may
 * call them. The first two tests use the shared table from MethodTable::ui(), which closes at its
 * first lookup; the later ones build small tables of their own, so they can watch binding and
 * building directly. Calls made through a RemoteUI or a test_local_ui are judged by their reply
 * code. The new_album_runs counter outlives a single test, so checks on it depend on which calls
 * ran before.
 */
#include "TDEngine/ui_core/method_table.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "TDEngine/testing/ui_test_methods.hpp"

namespace Logic {
namespace {

using testing::call;
using testing::parse;

TEST(MethodTableTest, IncomingNamesResolveByTheDotRule) {
  // Dots are dropped and a letter that follows one is upper-cased, so "get.photo.thumbnail" joins
  // as get + Photo + Thumbnail. In "get..photo" the empty middle part adds nothing, and a trailing
  // dot leaves the name as it was. Case counts in the lookup: "AlbumTypes" misses albumTypes.
  const struct {
    const char* incoming;
    const char* found;  // nullptr: no method
  } cases[] = {
      {"photos", "photos"},
      {"album.types", "albumTypes"},
      {"albumTypes.", "albumTypes"},
      {"get.photo.thumbnail", "getPhotoThumbnail"},
      {"getPhoto.", "getPhoto"},
      {"peer.arrayOpen", "peerArrayOpen"},
      {"transfer.start", "transferStart"},
      {"get..photo", "getPhoto"},  // an empty part counts as a part
      {"Photos", nullptr},
      {".photos", nullptr},  // becomes Photos
      {"AlbumTypes", nullptr},
      {"sharing.getInstances", "sharingGetInstances"},
      {"sharing.deactiveInstance", "sharingDeactiveInstance"},
      {"", nullptr},
      {"album.9types", nullptr},  // only a letter changes case
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.incoming);
    const bool found = MethodTable::ui().find(c.incoming) != nullptr;
    EXPECT_EQ(found, c.found != nullptr);
    if (c.found) {
      EXPECT_EQ(MethodTable::resolve_name(c.incoming), c.found);
    }
  }
  // The dot goes and the 9 stays, so the null lookup above comes from the table having no such
  // name, not from a failure to resolve it.
  EXPECT_EQ(MethodTable::resolve_name("album.9types"), "album9types");
  EXPECT_THROW(MethodTable::add_ui_registrar([](MethodTable&) {}), std::logic_error)
      << "the UI table closed at its first lookup";
}

// The names a remote conversation may call, all of them and only them.
TEST(MethodTableTest, ARemoteConversationReachesTheOpenNamesOnly) {
  const std::set<std::string> open = {"version",
                                      "bgAsync",
                                      "bgCall",
                                      "bgEnd",
                                      "bgGet",
                                      "arrayOpen",
                                      "arrayClose",
                                      "arrayCompare",
                                      "arraySlice",
                                      "albumTypes",
                                      "albums",
                                      "albumsCounts",
                                      "photos",
                                      "photosCounts",
                                      "photoSummary",
                                      "photosByDate",
                                      "isPhotoInSearch",
                                      "getPhoto",
                                      "getPhotoThumbnail",
                                      "duplicateImages",
                                      "getUnreviewedIdentities",
                                      "getFaceDetails",
                                      "facesCounts",
                                      "getFace",
                                      "people",
                                      "peopleCounts",
                                      "groups",
                                      "groupsCounts",
                                      "ProcessingStatus",
                                      "GetStatus",
                                      "parcelynEmails",
                                      "parcelynGetThumbnail",
                                      "parcelynAcceptFiles",
                                      "parcelynDeleteEmails",
                                      "emailSendPhotos",
                                      "emailSetConfig",
                                      "emailGetConfig",
                                      "emailGetSent"};
  // A name listed twice would collapse in the set and show here as a smaller size.
  ASSERT_EQ(open.size(), 38u);
  std::size_t any = 0;
  for (const MethodTable::row& r : MethodTable::ui_rows()) {
    if (r.conversation == conversation_kind::any_ui) {
      ++any;
      EXPECT_TRUE(open.count(r.names)) << r.names;
    } else {
      EXPECT_FALSE(open.count(r.names)) << r.names;
    }
  }
  // The loop catches an open row that is not listed; this count catches a listed name that has no
  // row at all, as long as no row repeats a name.
  EXPECT_EQ(any, 38u);

  auto parent = std::make_shared<testing::recording_parent>();
  auto remote = RemoteUI::create(parent);
  // Sampled local names: refused before they run; no name of the table is unknown.
  for (const char* name : {"newAlbum", "undo", "undeletePersons", "queryBegin", "getEngineStatus",
                           "updateLibrary", "getZoneAds", "login"}) {
    // A method closed to remote callers gets the same reply code as a name that does not exist;
    // compare "no.such" below.
    const auto r = call(*remote, name);
    EXPECT_EQ(r.code, comm::method_not_found::kind_value) << name;
  }
  // newAlbum was among the refused names, so zero proves that its handler did not run. This holds
  // only if nothing earlier in the process ran it.
  EXPECT_EQ(testing::new_album_runs.load(), 0);
  // Open ones run (or answer from their handler).
  EXPECT_EQ(testing::text(call(*remote, "photos", parse(R"({"value":[1]})")).value), "[1]");
  EXPECT_THAT(call(*remote, "album.types").error, ::testing::HasSubstr("not implemented"));
  EXPECT_THAT(call(*remote, "emailGetSent").error, ::testing::HasSubstr("not implemented"));

  auto local = std::make_shared<testing::test_local_ui>(true);
  EXPECT_EQ(call(*local, "newAlbum").code, 0);
  EXPECT_EQ(testing::new_album_runs.load(), 1);
  // A row without a handler answers runtime_error, which keeps it distinct from a name that has no
  // row.
  const auto unbound = call(*local, "getZoneAds");
  EXPECT_EQ(unbound.code, comm::runtime_error::kind_value);
  EXPECT_THAT(unbound.error, ::testing::HasSubstr("not implemented"));
  const auto unknown = call(*local, "no.such");
  EXPECT_EQ(unknown.code, comm::method_not_found::kind_value);
  EXPECT_THAT(unknown.error, ::testing::HasSubstr("method 'no.such' was not found"));
}

TEST(MethodTableTest, BindingRefusesUnknownNamesSecondBindingsOtherKindsAndAClosedTable) {
  // There is no registrar, so the test makes every bind itself. The row "a=b" gives one method two
  // names. Each refused bind breaks a single rule, so a lost check shows up at its own line.
  MethodTable t({{"a=b", conversation_kind::any_ui, result_kind::value},
                 {"c", conversation_kind::local_ui, result_kind::puller}},
                {});
  const auto value_handler = [](UI&, const json::value&) { return json::value(1); };
  EXPECT_THROW(t.bind<UI>("zz", value_handler), std::logic_error);
  EXPECT_THROW(t.bind<LocalUI>("a", [](LocalUI&, const json::value&) { return json::value(); }),
               std::logic_error);
  EXPECT_THROW(t.bind<UI>("a", [](UI&, const json::value&) { return std::int64_t{1}; }),
               std::logic_error);
  EXPECT_THROW(t.bind<LocalUI>("c", [](LocalUI&, const json::value&) { return json::value(); }),
               std::logic_error);
  // Succeeds because the refused attempts on "a" left the row unbound.
  t.bind<UI>("b", value_handler);
  EXPECT_THROW(t.bind<UI>("a", value_handler), std::logic_error);  // its alias is bound
  // As the first lookup on this table it also closes it, which the last check depends on.
  EXPECT_NE(t.find("a"), nullptr);
  // The handler fits row "c" in both kinds and the row is still free, so only the closed table can
  // refuse it.
  EXPECT_THROW(
      t.bind<LocalUI>("c", [](LocalUI&, const json::value&) { return json::value_puller(); }),
      std::logic_error);
}

// A call whose arguments hold text that is not UTF-8 is refused before its handler runs; valid
// text of any script, and the request headers of an HTTP call, pass.
TEST(MethodTableTest, ArgumentsThatAreNotUtf8AreRefusedBeforeTheHandlerRuns) {
  int runs = 0;
  // The registrar runs at the first find(), and its handler keeps a reference to runs, which is
  // therefore declared before the table.
  MethodTable t({{"m", conversation_kind::any_ui, result_kind::value}}, {[&](MethodTable& table) {
                  table.bind<UI>("m", [&](UI&, const json::value&) {
                    ++runs;
                    return json::value(1);
                  });
                }});
  auto local = std::make_shared<testing::test_local_ui>(true);
  // The refused texts hold, in order, a lone \xe9, an encoded surrogate, a \xff inside an
  // argument's own name, and a three-byte sequence cut after two bytes. For nested text the
  // top-level argument is reported, "Names" and not "Deep", and a bad byte in a name is shown
  // escaped.
  const struct {
    std::string args;     // JSON text
    const char* refused;  // the argument named, or nullptr: the call runs
  } cases[] = {
      {"{\"Name\":\"caf\xe9.jpg\"}", "Name"},
      {"{\"Id\":3,\"Names\":[\"ok\",{\"Deep\":\"\xed\xa0\x80\"}]}", "Names"},
      {"{\"k\xff\":1}", "k\\xFF"},
      {"{\"Name\":\"cut \xe2\x82\"}", "Name"},
      {"{\"Name\":\"Caf\xc3\xa9 \xe6\x9d\xb1\xe4\xba\xac \xf0\x9f\x98\x80\"}", nullptr},
      {"{\"Name\":\"x\",\"HTTP-Headers\":{\"User-Agent\":\"caf\xe9\"}}", nullptr},
  };

  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const int before = runs;
    // Parsing stands outside the try, so the parser has to let the bad bytes through; the refusal
    // must come from the call itself.
    const json::value args = parse(c.args);
    if (!c.refused) {
      t.find("m")(*local, args);
      EXPECT_EQ(runs, before + 1);
      continue;
    }
    try {
      t.find("m")(*local, args);
      ADD_FAILURE() << "ran";
    } catch (const comm::malformed_call& e) {
      EXPECT_EQ(std::string(e.what()),
                "argument '" + std::string(c.refused) + "' is not valid UTF-8");
    }
    EXPECT_EQ(runs, before);
  }
  // Through the UI's table: the error reply, and nothing made.
  const int made = testing::new_album_runs.load();
  // Compared with a count taken just before, since other tests in the process may have run
  // newAlbum.
  const auto refused = call(*local, "newAlbum", parse("{\"Name\":\"caf\xe9\"}"));
  EXPECT_EQ(refused.code, comm::malformed_call::kind_value);
  EXPECT_EQ(refused.error, "argument 'Name' is not valid UTF-8");
  EXPECT_EQ(testing::new_album_runs.load(), made);
}

TEST(MethodTableTest, RacingFirstLookupsBuildTheTableOnce) {
  std::atomic<int> builds{0};
  MethodTable t({{"m", conversation_kind::any_ui, result_kind::value}}, {[&](MethodTable& table) {
                  ++builds;
                  table.bind<UI>("m", [](UI&, const json::value&) { return json::value(7); });
                }});
  constexpr int n = 16;
  // Holds the 16 threads until the last has arrived, so that their lookups start close together.
  std::latch start(n);
  std::atomic<int> found{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      // Every thread must get the method, whether it built the table or met one already built.
      if (t.find("m")) ++found;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(builds.load(), 1);
  EXPECT_EQ(found.load(), n);
  EXPECT_TRUE(t.closed());
}

}  // namespace
}  // namespace Logic
