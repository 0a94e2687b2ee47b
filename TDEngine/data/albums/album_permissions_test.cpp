/*
 * Exercises sharing rules from edit to evaluated answer on a small album tree. Rules are written
 * through the table's own edit methods, then checked as raw rows, as the albums a peer may see,
 * and as the set shared with anyone. Further tests cover undo arguments, damaged trees, the
 * memoising walks called directly, and the cache under edits, rollbacks and parallel readers.
 * Answers are cached per database, so a rule change or a rollback between two checks also tests
 * that stale answers are dropped.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "TDEngine/data/albums/album_fixture.hpp"
#include "TDEngine/data/config_tables.hpp"
#include "applog/assert.hpp"
#include "dba/logic_error.hpp"

namespace Data::Lib {
namespace album_permissions_test {
namespace {

using dba::testing::expect_error;
using dba::testing::log_capture;
using target = AlbumsPermissions::target_type;
using names = std::set<std::string>;
using albums = std::set<AlbumId>;

albums alb(std::initializer_list<std::int64_t> v) {
  albums out;
  for (const auto i : v) out.insert(AlbumId(i));
  return out;
}

const target root = AlbumsPermissions::root_type{};
target album(std::int64_t id) { return AlbumId(id); }

// Collections 1 > 2 > 3 and 4, events 5 > 6, and one account's permission table.
class AlbumPermissions : public testing::album_test {
 protected:
  void SetUp() override {
    album_test::SetUp();
    album_row(1, "NULL");
    album_row(2, "1");
    album_row(3, "2");
    album_row(4, "NULL");
    album_row(5, "NULL", "event");
    album_row(6, "5", "event");
    // The name comes back without its schema; undo arguments need "main." in front of it.
    edit([&] { table_ = Config(db_).ensure_table_permissions("acct"); });
  }

  // A new object on each call, so whatever is remembered between calls sits in the database's
  // cache and not in the object.
  AlbumsPermissions table() { return AlbumsPermissions(db_, table_); }
  std::string rows() {
    // A row prints as type:album:entity=permission, with '-' for an absent target part and '*' for
    // a policy. SQLite sorts NULL first, so the root policy leads, album rules follow and type
    // rules come last.
    std::string out = query(
        "SELECT group_concat(ifnull(album_type,'-') || ':' || ifnull(albumid,'-') || ':' "
        "|| ifnull(entityid,'*') || '=' || permission, ' ') FROM (SELECT * FROM " +
        table_ + " ORDER BY album_type, albumid, entityid);");
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // One rule: a policy (entity empty) or an entity's permission.
  struct rule {
    target where;
    std::string entity;
    int permission;
  };
  void set_rules(const std::vector<rule>& rules) {
    edit([&] {
      AlbumsPermissions t = table();
      // Emptying the table first makes row order follow the list, which matters where two equal
      // ranks are settled by the earlier row. The undo record is needed by the edit methods and
      // then discarded.
      t.deleteWhere(dba::sql_boolean::constant(true));
      undo_state state;
      undo_state::record undo(state);
      for (const rule& r : rules) {
        const auto p = AlbumsPermissions::permission_type(r.permission);
        if (r.entity.empty()) {
          t.setPolicy(undo, r.where, p);
        } else {
          t.setPermissions(undo, r.permission == 1 ? names{r.entity} : names{},
                           r.permission == 2 ? names{r.entity} : names{}, {}, r.where);
        }
      }
    });
  }
  // What the peer sees, whichever list the result holds.
  albums visible(const std::string& entity, const names& groups) {
    dba::shared_transaction tr(db_);
    const auto result = table().get_permissions(entity, groups);
    if (result->albums_allowed) return result->albums;
    // A list of denied albums is turned round against the fixture's six, so this helper does not
    // suit a test that has added albums.
    albums all = alb({1, 2, 3, 4, 5, 6});
    for (const AlbumId a : result->albums) all.erase(a);
    return all;
  }
  albums shared() {
    dba::shared_transaction tr(db_);
    return *table().build_hierarchy_map();
  }

  std::string table_;
};

TEST_F(AlbumPermissions, PolicyAndEntityEditsRecordTheirUndo) {
  // p1 denied and g1 allowed on album 2, a policy on the event type.
  set_rules({{album(2), "p1", 2}, {album(2), "g1", 1}, {target("event"), "", 1}});
  // NULL album types come first, so both rules on album 2 precede the one on the event type.
  static constexpr const char* start = "-:2:g1=1 -:2:p1=2 event:-:*=1";
  ASSERT_EQ(rows(), start);
  AlbumsPermissions t = table();
  const struct {
    const char* name;
    std::function<void(undo_state::record&)> edit;
    const char* after;
    std::size_t ops;  // 0: nothing recorded
  } cases[] = {
      {"policy set on the root only",
       [&](auto& u) { t.setPolicy(u, root, AlbumsPermissions::deny); },
       "-:-:*=2 -:2:g1=1 -:2:p1=2 event:-:*=1", 1},
      {"same policy twice: one step",
       [&](auto& u) {
         // The second call finds the policy already set and gets null from update_policy, hence
         // one recorded step.
         t.setPolicy(u, target("event"), AlbumsPermissions::deny);
         t.setPolicy(u, target("event"), AlbumsPermissions::deny);
       },
       "-:2:g1=1 -:2:p1=2 event:-:*=2", 1},
      {"policy removed", [&](auto& u) { t.setPolicy(u, target("event"), std::nullopt); },
       "-:2:g1=1 -:2:p1=2", 1},
      {"no policy to remove", [&](auto& u) { t.setPolicy(u, album(1), std::nullopt); }, start, 0},
      {"allow p1, remove g1 and q (no row)",
       [&](auto& u) {
         // q has no row on album 2, so the old state lists it as absent and undo removes it again,
         // which changes nothing.
         t.setPermissions(u, {"p1"}, {}, {"g1", "q"}, album(2));
       },
       "-:2:p1=1 event:-:*=1", 1},
      {"allow then deny of one id: one deny row",
       [&](auto& u) { t.setPermissions(u, {"n"}, {"n"}, {}, album(3)); },
       "-:2:g1=1 -:2:p1=2 -:3:n=2 event:-:*=1", 1},
      {"nothing changes, still recorded",
       [&](auto& u) { t.setPermissions(u, {"g1"}, {}, {}, album(2)); }, start, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string after;
    // `after` is captured between the edit and its undo; once the call returns, the rows must be
    // back at the start. The handle is null when nothing was recorded.
    const json::value handle = undo_round_trip(c.edit, [&] { after = rows(); });
    EXPECT_EQ(after, c.after);
    EXPECT_EQ(handle.is_null() ? 0 : handle["ops"].get_array().size(), c.ops);
    EXPECT_EQ(rows(), start);
  }
}

TEST_F(AlbumPermissions, OldStateListsEveryNamedEntity) {
  set_rules({{album(2), "p1", 2}, {album(2), "g1", 1}});
  json::value old;
  edit([&] {
    old =
        table().update_perms({"p1"}, {}, {"g1", "q"}, AlbumsPermissions::target_to_json(album(2)));
  });
  // The old state is the edit seen backwards: p1 was denied before being allowed, g1 was allowed
  // before being removed, and q had no row.
  EXPECT_EQ(testing::json_text(old), R"({"a":["g1"],"d":["p1"],"r":["q"]})");
}

TEST_F(AlbumPermissions, UndoRecordsNameRegisteredTablesOnly) {
  const auto run = [&](const json::value& args) {
    edit([&] { AlbumsPermissions::reset_policy(db_, args); });
  };
  const auto args = [](const char* name) {
    json::value a = json::value::make_array();
    // The arguments ask for policy 1 on the root, whose JSON form is null.
    a.push_back(json::value(1));
    a.push_back(json::value());
    a.push_back(json::value(name));
    return a;
  };
  // In turn: another kind of table, a name without its schema, a number with no table behind it,
  // trailing SQL text, and a leading zero.
  for (const char* forged : {"main.albums", "album_perms_1", "main.album_perms_2",
                             "main.album_perms_1; DROP TABLE albums", "main.album_perms_01"}) {
    SCOPED_TRACE(forged);
    expect_error<dba::logic_error>([&] { run(args(forged)); }, "invalid undo operation");
  }
  json::value short_args = json::value::make_array();
  short_args.push_back(json::value(1));
  // One element instead of three stops at the size assertion, before a table name is looked up.
  EXPECT_THROW(run(short_args), applog::assertion_failure);
  // The same arguments with the real table name go through, so the refusals above were due to the
  // name alone.
  run(args(("main." + table_).c_str()));
  EXPECT_EQ(rows(), "-:-:*=1");
}

// Ranks compete at one target only; between targets the nearest wins. With an own deny (6) on
// album 2 and an allow policy (1) on album 3, the walk from 3 stops at once and 3 stays visible,
// while 2 is hidden. With a root deny and a group allow on 2, albums 2 and 3 are visible because
// both walks end at 2.
TEST_F(AlbumPermissions, EvaluationFollowsRanksAndTheTree) {
  const struct {
    const char* name;
    std::vector<rule> rules;
    std::string entity;
    names groups;
    albums seen;
  } cases[] = {
      {"no rules: nothing", {}, "p", {}, {}},
      {"root allow, own deny on 2",
       {{root, "", 1}, {album(2), "p", 2}},
       "p",
       {},
       alb({1, 4, 5, 6})},
      {"the same for another peer",
       {{root, "", 1}, {album(2), "p", 2}},
       "q",
       {},
       alb({1, 2, 3, 4, 5, 6})},
      {"sub-album keeps its own rule",
       {{root, "", 1}, {album(2), "p", 2}, {album(3), "", 1}},
       "p",
       {},
       alb({1, 3, 4, 5, 6})},
      {"group allow under root deny", {{root, "", 2}, {album(2), "g", 1}}, "p", {"g"}, alb({2, 3})},
      {"own allow beats group deny",
       {{album(2), "g", 2}, {album(2), "p", 1}},
       "p",
       {"g"},
       alb({2, 3})},
      {"group deny beats policy allow", {{album(2), "g", 2}, {album(2), "", 1}}, "p", {"g"}, {}},
      {"deny beats allow at one level",
       {{album(1), "g", 1}, {album(1), "h", 2}},
       "p",
       {"g", "h"},
       {}},
      {"type rule covers its top albums", {{target("event"), "", 1}}, "p", {}, alb({5, 6})},
      {"album rule overrides its type",
       {{target("event"), "", 1}, {album(5), "p", 2}},
       "p",
       {},
       {}},
      {"type without rule takes the root",
       {{root, "", 1}, {target("event"), "", 2}},
       "p",
       {},
       alb({1, 2, 3, 4})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the previous case's rules. Most cases ask for the same peer, so an answer left in
    // the cache would show up here.
    set_rules(c.rules);
    EXPECT_EQ(visible(c.entity, c.groups), c.seen);
  }
}

TEST_F(AlbumPermissions, ResultKeepsTheSmallerListAndTheDecidingRecords) {
  // g2 is written before g1, so of the two equal group allows on album 2 it is g2's that decides.
  set_rules({{album(2), "g2", 1}, {album(2), "g1", 1}, {target("fixed"), "", 2}});
  dba::shared_transaction tr(db_);
  const auto result = table().get_album_permissions("p", {"g1", "g2"});
  // Two of six albums are allowed, so the allowed list is the shorter one. Album 3 inherits the
  // record of album 2, whose encoded id is 2 * 16 + 3 = 35.
  EXPECT_TRUE(result->albums_allowed);
  EXPECT_EQ(result->albums, alb({2, 3}));
  // Equal ranks at one target: the earlier row decides.
  EXPECT_EQ(testing::json_text(result->records.at(AlbumId(3))),
            R"({"AlbumId":35,"AlbumType":null,"EntityId":"g2","Permission":1})");
  EXPECT_EQ(testing::json_text(result->records.at(AlbumId(4))),
            R"({"AlbumId":null,"AlbumType":"fixed","EntityId":null,"Permission":2})");
  // Neither the event type nor the root has a rule, so album 5 is denied by default and no record
  // explains it.
  EXPECT_TRUE(result->records.at(AlbumId(5)).is_null());
  // One result per peer and entity set, shared; the peer's own rules rank apart.
  EXPECT_EQ(table().get_permissions("p", {"g2", "g1", "p"}), result);
  // Both calls query the ids g1, g2 and p, but here g1's row counts as the peer's own, so the
  // answer is kept apart.
  EXPECT_NE(table().get_permissions("g1", {"p", "g2"}), result);
}

TEST_F(AlbumPermissions, SharedAlbums) {
  const struct {
    const char* name;
    std::vector<rule> rules;
    albums shared;
  } cases[] = {
      {"nothing", {}, {}},
      {"entity allow on a parent", {{album(2), "p", 1}}, alb({2, 3})},
      {"type with an entity deny, root without allow", {{target("event"), "p", 2}}, {}},
      {"type with an entity deny, root with an entity allow",
       {{target("event"), "p", 2}, {root, "q", 1}},
       alb({1, 2, 3, 4, 5, 6})},
      {"policy deny on the type", {{root, "", 1}, {target("event"), "", 2}}, alb({1, 2, 3, 4})},
      {"allow row beats a policy deny at one target",
       {{target("event"), "", 2}, {target("event"), "p", 1}},
       alb({5, 6})},
  };
  // Entity denies do not count in this answer. A type holding nothing else falls back to the root
  // and is shared once any entity is allowed there, while a deny policy on the type does block the
  // root's allow.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    set_rules(c.rules);
    EXPECT_EQ(shared(), c.shared);
  }
}

TEST_F(AlbumPermissions, BrokenTreesResolveToDenied) {
  album_row(99, "NULL");
  album_row(7, "99");
  exec("UPDATE albums SET _df = 1 WHERE albumid = 99;");  // 7's parent is marked deleted
  album_row(8, "NULL");
  album_row(9, "8");
  exec("UPDATE albums SET album_parentid = 9 WHERE albumid = 8;");  // a cycle
  // The root allows everything, so a denial below can only come from the broken parent links.
  set_rules({{root, "", 1}});
  log_capture log;
  {
    dba::shared_transaction tr(db_);
    const auto result = table().get_permissions("p", {});
    // Six albums are allowed and three denied, so the result holds the denied ones.
    EXPECT_FALSE(result->albums_allowed);
    EXPECT_EQ(result->albums, alb({7, 8, 9}));
    EXPECT_EQ(*table().build_hierarchy_map(), alb({1, 2, 3, 4, 5, 6}));
  }
  const std::string text = log.text();
  const auto first = text.find("cycle in the album tree");
  ASSERT_NE(first, std::string::npos) << text;
  // Both computations above run into the cycle, but they share the cache's flag, so a single
  // message is logged.
  EXPECT_EQ(text.find("cycle in the album tree", first + 1), std::string::npos) << text;
}

TEST_F(AlbumPermissions, LevelWalksStoreWhatTheyResolve) {
  dba::shared_transaction tr(db_);
  AlbumsPermissions::level_cache cache;
  cache.tree = Albums(db_).get_tree();
  // Level 3 with a recognisable value stands in for a rule on the type, so the loop below can tell
  // that albums 1, 2 and 3 all took their answer from it.
  cache.levels[target("fixed")] = {3, json::value("type")};
  EXPECT_EQ(AlbumsPermissions::resolve_level(cache, AlbumId(3)).first, 3);
  for (const std::int64_t a : {1, 2, 3})
    EXPECT_EQ(cache.levels[album(a)].data, json::value("type")) << a;
  // A chain ending at a root without entry takes the empty key's level, made 2 now.
  EXPECT_EQ(AlbumsPermissions::resolve_level(cache, AlbumId(6)).first, 2);
  EXPECT_EQ(cache.levels[root].level, 2);
  EXPECT_EQ(cache.levels[target("event")].level, 2);
  // An album the tree does not know.
  EXPECT_EQ(AlbumsPermissions::resolve_level(cache, AlbumId(42)).first, 2);

  AlbumsPermissions::grant_cache grants;
  grants.tree = cache.tree;
  grants.granted.insert(root);
  EXPECT_TRUE(AlbumsPermissions::is_granted(grants, AlbumId(3)));
  // Album 2 was only passed on the way up from 3, yet its answer is stored too.
  EXPECT_TRUE(grants.granted.contains(album(2)));
  EXPECT_FALSE(AlbumsPermissions::is_granted(grants, AlbumId(42)));
  // resolve_level stores a deny for an unknown album, whereas is_granted answers false and stores
  // nothing.
  EXPECT_FALSE(grants.not_granted.contains(album(42)));
}

TEST_F(AlbumPermissions, EditsTreeChangesAndRollbacksDropAnswers) {
  set_rules({{root, "", 2}});
  EXPECT_EQ(visible("p", {}), albums{});
  EXPECT_EQ(shared(), albums{});
  set_rules({{root, "", 1}});
  // The same questions as before the rule change; cached answers from the deny rule would still
  // give empty sets.
  EXPECT_EQ(visible("p", {}).size(), 6u);
  EXPECT_EQ(shared().size(), 6u);

  undo_state state;
  undo_state::record undo(state);
  {  // a whole transaction rolled back
    dba::unique_transaction tr(db_);
    // Asking inside the transaction fills the cache with answers based on an edit that is never
    // committed. Leaving the block without commit rolls it back, and album 4 must be visible again
    // afterwards.
    table().setPolicy(undo, album(4), AlbumsPermissions::deny);
    EXPECT_EQ(visible("p", {}), alb({1, 2, 3, 5, 6}));
    EXPECT_EQ(shared(), alb({1, 2, 3, 5, 6}));
  }
  EXPECT_EQ(visible("p", {}).size(), 6u);
  EXPECT_EQ(shared().size(), 6u);
  {  // a savepoint rolled back inside a committed transaction
    dba::unique_transaction outer(db_);
    {
      // The inner rollback has to drop the answers by itself, since the outer transaction goes on
      // and commits.
      dba::unique_transaction inner(db_);
      table().setPolicy(undo, album(4), AlbumsPermissions::deny);
      EXPECT_EQ(visible("p", {}), alb({1, 2, 3, 5, 6}));
      EXPECT_EQ(shared(), alb({1, 2, 3, 5, 6}));
    }
    EXPECT_EQ(visible("p", {}).size(), 6u);
    EXPECT_EQ(shared().size(), 6u);
    outer.commit();
  }
  // A new album: both answers are computed on the new tree.
  edit([&] {
    Albums a(db_);
    a.albumid.set(AlbumId(10));
    a.album_name.set("new");
    a.album_type.set("fixed");
    a.insert();
  });
  // No rule was edited, so this relies on get_cache noticing the new tree. Album 10 is then shared
  // through the root's allow.
  EXPECT_TRUE(shared().contains(AlbumId(10)));
  dba::shared_transaction tr(db_);
  EXPECT_TRUE(table().get_permissions("p", {})->records.contains(AlbumId(10)));
}

TEST_F(AlbumPermissions, ReadersBesideAnEditorSeeWholeAnswers) {
  set_rules({{root, "", 1}});
  constexpr int readers = 8;
  // Counts the editing thread as well, so readers and edits begin together.
  std::latch start(readers + 1);
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < readers; ++r) {
    threads.emplace_back([&, r] {
      const dba::db_sqlite db = db_;
      start.arrive_and_wait();
      for (int i = 0; i < 40; ++i) {
        // One transaction spans both questions, so they must describe the same state of the rules
        // even while the editor is at work.
        dba::shared_transaction tr(db);
        AlbumsPermissions t(db, table_);
        // Eight readers ask for three peers, so some threads compete for one cached answer while
        // others fill different ones.
        const auto result = t.get_permissions("p" + std::to_string(r % 3), {"g"});
        const auto shared = t.build_hierarchy_map();
        // Either every album or all but album 4, in both answers alike.
        const bool four_denied = !result->albums_allowed && result->albums == alb({4});
        const bool all = !result->albums_allowed && result->albums.empty();
        // Album 4 must be in the shared set exactly when the peer's answer does not deny it; any
        // other mix counts as bad.
        if (!(four_denied || all) || (shared->contains(AlbumId(4)) == four_denied)) ++bad;
      }
    });
  }
  start.arrive_and_wait();
  for (int i = 0; i < 20; ++i) {
    edit([&] {
      undo_state state;
      undo_state::record undo(state);
      // Even rounds deny album 4 and odd rounds remove that policy, so each of the twenty edits
      // changes the table and drops the cached answers.
      table().setPolicy(undo, album(4),
                        i % 2 ? std::nullopt : std::optional(AlbumsPermissions::deny));
    });
  }
  // Readers only count mismatches; the total is checked once they have all finished.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(bad, 0);
}

}  // namespace
}  // namespace album_permissions_test
}  // namespace Data::Lib
