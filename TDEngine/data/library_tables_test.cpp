/*
 * Runs the library's table classes on real SQLite files and checks their schema, defaults, hooks,
 * marked deletes and joins. Writes go through edit() or an explicit transaction; the result is
 * then read from the recorded upkeep in ops_->calls, through the table classes, or with the
 * sqlite3 tool. The recorded lists are compared in full and in order, so tests clear them before
 * the step they check. Two derived fixtures extend create() to prepare rows before the test body
 * starts. Where rows are marked deleted, the returned row set decides how long they stay:
 * resetting it purges them.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "TDEngine/data/album_tables.hpp"
#include "TDEngine/data/config_tables.hpp"
#include "TDEngine/data/face_tables.hpp"
#include "TDEngine/data/fragment_table.hpp"
#include "TDEngine/data/group_tables.hpp"
#include "TDEngine/data/library_fixture.hpp"
#include "TDEngine/data/transfer_tables.hpp"
#include "applog/assert.hpp"
#include "cmake/test_tree.hpp"

namespace Data::Lib {
namespace library_tables_test {

using dba::testing::expect_error;
using testing::library_test;
using calls = std::vector<std::string>;

// A file that cannot be opened gives an empty string, so a missing golden file shows up as a
// failed comparison and not as an exception.
std::string golden(const std::string& name) {
  std::ifstream in(td_tree::source_dir() + "/TDEngine/data/testdata/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Each file of a new library holds exactly the tables, indexes and triggers of its schema.
TEST_F(library_test, creates_the_schema_of_every_file) {
  // The whole text is compared, so the order and spelling of the statements count too. A schema
  // change needs the matching golden file changed with it.
  for (const char* name : {"library", "faces", "templates", "images", "parcelyn"})
    EXPECT_EQ(sql(std::string(name) + ".db", ".schema"), golden(std::string(name) + ".schema"))
        << name;
}

TEST_F(library_test, a_located_library_registers_only_its_main_tables) {
  dba::db_sqlite located = dba::db_sqlite::open(path("other.db"));
  // No other file is attached to this connection. With `true`, the tables of the attached files
  // are left out, while the temporary table, which needs no file, is still registered.
  register_tables(located, true);
  EXPECT_TRUE(located.find_table("main.transfers"));
  EXPECT_TRUE(located.find_table("temp.transfers_current"));
  for (const char* name : {"images.image_thumbnails", "faces.face_extracted",
                           "templates.face_templates", "parcelyn.parcelyn_files"})
    EXPECT_FALSE(located.find_table(name)) << name;
}

TEST_F(library_test, configuration_defaults_and_account_keys) {
  edit([&] {
    Config lib(db_);
    // No value is assigned, so this row gets the column's default, a JSON null.
    lib.name.set("plain");
    lib.insert();
    lib.name.set(Config::soft_delete_count_key);
    lib.val.set(json::value(std::int64_t{5}));
    lib.insert();
    // A slash in an account name is stored as "$", because slashes separate the parts of a key.
    // The lookup below passes "smith/home" and has to find this row.
    lib.name.set("account/smith$home/sharing/enable");
    lib.val.set(json::value(true));
    lib.insert();
  });
  Config lib(db_);
  // A stored null and a missing row read alike, so get() alone cannot tell whether the row exists.
  EXPECT_EQ(Config::get(lib, "plain"), json::value());
  EXPECT_EQ(Config::get(lib, "missing"), json::value());
  EXPECT_EQ(Config::get_account("smith/home", "/sharing/enable", lib), json::value(true));

  struct key_case {
    const char* account;
    const char* key;
  };
  // The last case shows that an empty account is not refused: its part of the key is just empty,
  // which leaves two slashes in a row.
  for (const key_case& c :
       {key_case{"plain", "account/plain/backup/enable"},
        key_case{"a/b/c", "account/a$b$c/backup/enable"}, key_case{"", "account//backup/enable"}})
    EXPECT_EQ(Config::account_key(c.account, "/backup/enable"), c.key);

  // The user table has no default: its value must be given.
  dba::db_sqlite user = dba::db_sqlite::open(path("user.db"));
  dba::unique_transaction tr(user);
  User::Config config(user);
  config.create_table();
  // Only the name is assigned. The error names the column, and the transaction is never committed,
  // so the new table is not kept either.
  config.name.set("k");
  expect_error([&] { config.insert(); }, "no value assigned to NOT NULL column 'val'");
}

// After an upgrade, NULL values of the library table read as JSON null; the user table keeps
// them.
TEST_F(library_test, filling_defaults_touches_only_the_library_configuration) {
  dba::db_sqlite user = dba::db_sqlite::open(path("user.db"));
  User::register_tables(user);
  {
    dba::unique_transaction tr(user);
    user.upgrade_schema();
    tr.commit();
  }
  // The NULLs are written with the sqlite3 tool, since an insert through the library's own table
  // would put the default in their place.
  sql("library.db", "INSERT INTO config_vars VALUES ('k', NULL)");
  sql("user.db", "INSERT INTO config_vars VALUES ('k', NULL)");
  // Both files get the same call, so a difference afterwards comes from their table definitions
  // alone.
  for (const dba::db_sqlite& db : {db_, user}) {
    dba::unique_transaction tr(db);
    db.fill_defaults();
    tr.commit();
  }
  // quote() keeps the two results apart: the JSON null is the text 'null' in quotes, the SQL NULL
  // is printed bare.
  EXPECT_EQ(sql("library.db", "SELECT quote(val) FROM config_vars"), "'null'\n");
  EXPECT_EQ(sql("user.db", "SELECT quote(val) FROM config_vars"), "NULL\n");
}

// Adds one image, persons 1 and 2, and four faces: 1 to 3 belong to person 1 and 4 to person 2.
// Face 3 is held, so a delete of its person must pass it over.
class soft_delete_test : public library_test {
 protected:
  void create() override {
    library_test::create();
    edit([&] {
      Config config(db_);
      // The counter row has to exist from the start, at 0; without it marks and purges are not
      // counted.
      config.name.set(Config::soft_delete_count_key);
      config.val.set(json::value(std::int64_t{0}));
      config.insert();
      add_image(1);
      Persons persons(db_);
      for (int p = 1; p <= 2; ++p) {
        persons.personid.set(PersonId(p));
        persons.insert();
      }
      Faces faces(db_);
      for (int f = 1; f <= 4; ++f) {
        faces.faceid.set(FaceId(f));
        faces.imageid.set(ImageId(1));
        faces.personid.set(PersonId(f <= 3 ? 1 : 2));
        if (f == 3) faces.dirty_sem.set(1);  // held by a worker
        faces.insert();
      }
    });
    // Leaves the tests an empty list, whatever the rows above recorded.
    ops_->calls.clear();
  }
  // Reads the stored row afresh each time, so a purge that ran between two calls is seen.
  std::int64_t soft_deleted() {
    Config config(db_);
    return Config::get(config, Config::soft_delete_count_key).get_integer();
  }
};

TEST_F(soft_delete_test, counts_marked_rows_until_they_are_purged) {
  Albums albums(db_);
  edit([&] {
    for (int a = 1; a <= 3; ++a) {
      albums.albumid.set(AlbumId(a));
      albums.album_name.set("a");
      albums.insert();
    }
  });
  // Declared outside the edit so that the set outlives the transaction; if it ended inside, the
  // rows would be purged and could not be restored.
  dba::undo_table::row_ids_ptr rows;
  // Marks albums 2 and 3, which brings the count from 0 to 2; undeleting the same set brings it
  // back to 0.
  edit([&] { rows = albums.delete_rows(greater(albums.albumid, AlbumId(1))); });
  EXPECT_EQ(soft_deleted(), 2);
  edit([&] { albums.undelete_rows(rows); });
  EXPECT_EQ(soft_deleted(), 0);
  edit([&] { rows = albums.delete_rows(albums.albumid == AlbumId(3)); });
  EXPECT_EQ(soft_deleted(), 1);
  // Letting go of the last hold on the set purges album 3. The count falls to 0 and the row leaves
  // the file, which the tool's list "1,2" confirms.
  rows.reset();
  EXPECT_EQ(soft_deleted(), 0);
  EXPECT_EQ(sql("library.db", "SELECT group_concat(albumid) FROM albums"), "1,2\n");
}

// A person's delete marks its faces that no worker holds and purges them once the
// transaction has ended; the person itself stays marked while its set is held.
TEST_F(soft_delete_test, deleting_persons_purges_their_free_faces) {
  Persons persons(db_);
  dba::undo_table::row_ids_ptr rows;
  {
    dba::unique_transaction tr(db_);
    rows = persons.delete_rows(persons.personid == PersonId(1));
    Faces faces(db_);
    // Inside the transaction the marked faces 1 and 2 are already hidden. Face 3 is still there
    // because it is held, and face 4 because it belongs to person 2.
    EXPECT_EQ(dba::select_distinct_ids(faces.faceid, dba::sql_true),
              (std::set<FaceId>{FaceId(3), FaceId(4)}));
    // Nothing may be purged yet: the transaction could still be rolled back.
    EXPECT_EQ(ops_->calls, calls{});
    tr.commit();
  }
  EXPECT_EQ(ops_->calls, calls{"purge faces 1,2"});
  // Face 3 still names person 1, since that person is only marked and its row is still in the
  // file.
  EXPECT_EQ(sql("library.db", "SELECT group_concat(faceid||':'||ifnull(personid,'-')) FROM faces"),
            "3:1,4:2\n");
  EXPECT_EQ(soft_deleted(), 1);  // the person
  // Now the person's row is really deleted, and face 3 stays behind with no person.
  rows.reset();
  EXPECT_EQ(soft_deleted(), 0);
  EXPECT_EQ(sql("library.db", "SELECT group_concat(faceid||':'||ifnull(personid,'-')) FROM faces"),
            "3:-,4:2\n");
}

// Marking faces adds the rows marked, their purge takes them off again; a mark of no row and a
// library without the counter row change nothing.
TEST_F(soft_delete_test, faces_marked_and_purged_move_the_count) {
  Faces faces(db_);
  // Picks faces 1, 2 and 4, so the count goes up by three in one step.
  const dba::sql_boolean free_faces =
      faces.faceid == FaceId(1) || faces.faceid == FaceId(2) || faces.faceid == FaceId(4);
  dba::undo_table::row_ids_ptr rows;
  edit([&] { rows = faces.delete_rows(free_faces); });
  EXPECT_EQ(soft_deleted(), 3);
  // A delete that finds nothing returns an empty set and not a null pointer, so it can be used
  // without a check.
  edit([&] { EXPECT_TRUE(faces.delete_rows(faces.faceid == FaceId(99))->empty()); });
  EXPECT_EQ(soft_deleted(), 3);
  rows.reset();
  EXPECT_EQ(soft_deleted(), 0);
  EXPECT_EQ(sql("library.db", "SELECT group_concat(faceid) FROM faces"), "3\n");

  const std::string counter_rows =
      "SELECT count(*) FROM config_vars WHERE name='db/soft_delete_count'";
  // Takes the counter row away. The later mark and purge of face 3 must work without it and must
  // not create it again, hence the count of 0.
  edit([&] {
    Config config(db_);
    config.deleteWhere(config.name == std::string(Config::soft_delete_count_key));
  });
  edit([&] { rows = faces.delete_rows(faces.faceid == FaceId(3)); });
  rows.reset();
  EXPECT_EQ(sql("library.db", counter_rows), "0\n");
}

// A person inserted with its own global identifier has exactly that one external row, local.
TEST_F(library_test, a_person_gets_its_local_global_identifier) {
  Persons persons(db_);
  edit([&] {
    persons.first_name.set("Ann");
    persons.insert_local_external("td:first");
  });
  // The id was not assigned by the test; after the insert the object holds the one the new row
  // received.
  const PersonId id = persons.personid.get();
  EXPECT_EQ(sql("library.db", "SELECT externalid, personid, local_flag FROM external_persons"),
            "td:first|" + std::to_string(id.value) + "|1\n");

  // A taken identifier fails the second insert; the caller's transaction takes back the first.
  {
    // Never committed: the person Bob is inserted before the identifier fails, and leaving this
    // block rolls him back. Only Ann remains.
    dba::unique_transaction tr(db_);
    persons.first_name.set("Bob");
    EXPECT_ANY_THROW(persons.insert_local_external("td:first"));
  }
  EXPECT_EQ(sql("library.db", "SELECT count(*) FROM persons"), "1\n");
}

TEST_F(library_test, image_hooks_mark_albums_and_queue_groups) {
  edit([&] {
    add_image(1);
    add_image(2);
    add_image(3);
    Albums albums(db_);
    albums.albumid.set(AlbumId(10));
    albums.album_name.set("holiday");
    albums.insert();
    AlbumsImages members(db_);
    members.albumid.set(AlbumId(10));
    members.imageid.set(ImageId(1));
    members.insert();
    Groups groups(db_);
    // Group 20 shows photo 1 and group 21 shows photo 3. Photo 2 belongs to no group and no album,
    // so edits to it must cause no upkeep.
    for (int g : {20, 21}) {
      groups.groupid.set(GroupId(g));
      groups.thumbid.set(ImageId(g == 20 ? 1 : 3));
      groups.insert();
    }
    ImagesThumbnails thumbs(db_);
    for (int i : {1, 3}) {
      thumbs.imageid.set(ImageId(i));
      thumbs.serial_number.set(0);
      thumbs.image_thumbnail.set(stdx::binary());
      thumbs.insert();
    }
  });
  // The album insert gives the first call and its membership the second. Inserting images, groups
  // and thumbnails records nothing.
  EXPECT_EQ(ops_->calls, (calls{"invalidate tree", "mark album 10"}));
  Images images(db_);
  struct edit_case {
    std::function<void()> edit;
    calls expected;
  };
  // The cases run in this order on the same rows: the two deletes come last because the earlier
  // updates need their photos, and the checks after the loop rely on both being gone.
  const std::vector<edit_case> cases = {
      {[&] {
         images.caption.set("only the caption");
         images.update(dba::sql_true);
       },
       {}},
      {[&] {
         images.hidden.set(true);
         images.update(images.imageid == ImageId(1));
       },
       {"invalidate albums 10", "queue groups 20"}},
      {[&] {
         // `present` is one of the columns that start the upkeep, yet nothing is recorded, because
         // the lookups for photo 2 come back empty.
         images.present.set(true);
         images.update(images.imageid == ImageId(2));
       },
       {}},
      // A photo no album holds: its thumbnail goes and its groups are still queued.
      {[&] { images.deleteWhere(images.imageid == ImageId(3)); }, {"queue groups 21"}},
      {[&] { images.deleteWhere(images.imageid == ImageId(1)); },
       {"invalidate albums 10", "queue groups 20"}},
  };
  for (const edit_case& c : cases) {
    ops_->calls.clear();
    edit(c.edit);
    EXPECT_EQ(ops_->calls, c.expected);
  }
  // Both thumbnails went with their photos, although they are stored in another file.
  EXPECT_EQ(sql("images.db", "SELECT count(*) FROM image_thumbnails"), "0\n");
  // The groups outlive their thumbnail photos; only thumbid has become null.
  EXPECT_EQ(sql("library.db", "SELECT group_concat(groupid||':'||ifnull(thumbid,'-')) FROM groups"),
            "20:-,21:-\n");
  EXPECT_EQ(sql("library.db", "SELECT count(*) FROM album_images"), "0\n");
}

TEST_F(library_test, face_person_and_group_hooks) {
  edit([&] {
    add_image(1);
    Persons persons(db_);
    persons.personid.set(PersonId(5));
    persons.insert();
    Groups groups(db_);
    groups.groupid.set(GroupId(7));
    groups.insert();
    groups.groupid.set(GroupId(8));
    groups.insert();
  });
  // Neither a person nor a group queues anything when inserted.
  EXPECT_EQ(ops_->calls, calls{});
  PersonsGroups members(db_);
  edit([&] {
    for (int g : {7, 8}) {
      members.groupid.set(GroupId(g));
      members.personid.set(PersonId(5));
      members.insert();
    }
  });
  // Each membership is a separate insert and so a separate call; the face update further down
  // queues both groups in one call.
  EXPECT_EQ(ops_->calls, (calls{"queue groups 7", "queue groups 8"}));
  ops_->calls.clear();
  Faces faces(db_);
  // Three writes, but only the middle one assigns a person, so a single call is expected. It names
  // groups 7 and 8, in both of which person 5 is a member.
  edit([&] {
    faces.faceid.set(FaceId(1));
    faces.imageid.set(ImageId(1));
    faces.insert();  // no person: nothing
    faces.personid.set(PersonId(5));
    faces.update(faces.faceid == FaceId(1));
    faces.personid.set_null();
    faces.update(faces.faceid == FaceId(1));
  });
  EXPECT_EQ(ops_->calls, calls{"queue groups 7,8"});
  ops_->calls.clear();
  edit([&] { members.deleteWhere(members.groupid == GroupId(8)); });
  EXPECT_EQ(ops_->calls, calls{"queue groups 8"});

  // A membership without a group is a programming error found before any SQL runs.
  dba::unique_transaction tr(db_);
  members.personid.set(PersonId(5));
  EXPECT_THROW(members.insert(), applog::assertion_failure);
  // The refused insert leaves personid assigned, so the value and the pending mark are cleared by
  // hand.
  members.personid.value().clear_assignment();
  members.set_values_pending(false);

  ops_->calls.clear();
  Groups groups(db_);
  // Updates the groups one at a time and not through the queue, hence one call for each.
  groups.update_all_thumbnails();
  EXPECT_EQ(ops_->calls, (calls{"update group 7", "update group 8"}));

  // The group of a new membership reads thumb_auto false and serial 0.
  groups.select(groups.groupid == GroupId(7));
  EXPECT_FALSE(groups.thumb_auto.get());
  EXPECT_EQ(groups.serial_number.get(), 0u);
  EXPECT_TRUE(groups.group_name.is_null());
}

TEST_F(library_test, a_delete_touching_a_local_external_id_is_refused) {
  ExternalPersons external(db_);
  edit([&] {
    Persons persons(db_);
    persons.personid.set(PersonId(1));
    persons.insert();
    for (const char* id : {"x1", "x2", "local"}) {
      external.externalid.set(id);
      external.personid.set(PersonId(1));
      // Set for the last row only; x1 and x2 are ordinary rows that could be deleted.
      if (std::string(id) == "local") external.local_flag.set(true);
      external.insert();
    }
  });
  dba::unique_transaction tr(db_);
  // The condition picks all three rows and one of them is local, so none is deleted.
  expect_error<edit_refused>([&] { external.deleteWhere(dba::sql_true); },
                             "cannot delete local external id");
  EXPECT_EQ(external.count(dba::select_set(external), dba::sql_true), 3u);
  // The refusal leaves the transaction usable: a delete that avoids the local row still works in
  // it.
  EXPECT_EQ(external.deleteWhere(external.externalid == std::string("x1")), 1);
}

TEST_F(library_test, album_hooks_and_orderings) {
  Albums albums(db_);
  AlbumsImages members(db_);
  edit([&] {
    add_image(1);
    add_image(2);
    for (int a : {1, 2, 3}) {
      albums.albumid.set(AlbumId(a));
      albums.album_name.set("a" + std::to_string(a));
      // Albums 1 and 2 are at the top level and album 3 lies inside album 1, which makes 1 the
      // parent it leaves below.
      if (a == 3) albums.album_parentid.set(AlbumId(1));
      albums.insert();
    }
    for (int i : {1, 2}) {
      members.albumid.set(AlbumId(1));
      members.imageid.set(ImageId(i));
      // The position equals the photo id, so photo 2 has the highest position.
      members.image_position.set(i);
      members.insert();
    }
  });
  ops_->calls.clear();
  // The rename adds nothing to the list. The move gives three calls: the parent left, the parent
  // joined, then the tree.
  edit([&] {
    albums.album_name.set("renamed");
    albums.update(albums.albumid == AlbumId(3));
    albums.album_parentid.set(AlbumId(2));
    albums.update(albums.albumid == AlbumId(3));
  });
  EXPECT_EQ(ops_->calls, (calls{"invalidate albums 1", "mark album 2", "invalidate tree"}));

  // The defaults of an album inserted without them.
  albums.select(albums.albumid == AlbumId(1));
  EXPECT_EQ(albums.album_type.get(), "fixed");
  EXPECT_EQ(albums.serial_number.get(), 0u);

  AlbumsImagesWithImages photos(db_);
  EXPECT_EQ(photos.select(dba::sql_true, photos.album_order), 2u);
  EXPECT_EQ(photos.imageid.get(), ImageId(2));  // the highest position first
  // The expected text is built from the aliases, since these are not fixed names. Both base
  // classes have an imageid, so the columns are qualified by class.
  EXPECT_EQ(dba::detail::text_for(photos.select_sql(dba::sql_true, dba::sql_true, dba::select_set(photos.imageid),
                                                    photos.grouped_order, {})),
            "SELECT " + photos.Images::alias() + ".imageid FROM main.images " +
                photos.Images::alias() + " JOIN main.album_images " + photos.AlbumsImages::alias() +
                " ON " + photos.Images::alias() + ".imageid = " + photos.AlbumsImages::alias() +
                ".imageid ORDER BY " + photos.AlbumsImages::alias() + ".albumid, " +
                photos.AlbumsImages::alias() + ".image_position DESC, " + photos.Images::alias() +
                ".image_date, " + photos.Images::alias() + ".image_date_precision, " +
                photos.Images::alias() + ".image_date_orig");

  // Marking an album deleted hides its memberships from the album join only.
  dba::undo_table::row_ids_ptr rows;
  edit([&] { rows = albums.delete_rows(albums.albumid == AlbumId(1)); });
  AlbumsImagesWithAlbums with_albums(db_);
  // This join leaves out albums marked deleted, so it finds nothing, while the join of photos and
  // memberships does not look at the album and still finds both rows.
  EXPECT_EQ(with_albums.select(), 0u);
  EXPECT_EQ(photos.select(), 2u);

  ops_->calls.clear();
  edit([&] { albums.undelete_rows(rows); });
  EXPECT_EQ(ops_->calls, (calls{"invalidate albums 1", "invalidate tree"}));

  dba::unique_transaction tr(db_);
  // The earlier inserts used up their values, so this object has nothing assigned. That is
  // reported ahead of the missing album, which the next insert runs into.
  expect_error([&] { members.insert(); }, "insert or update called with no values set");
  members.imageid.set(ImageId(1));
  EXPECT_THROW(members.insert(), applog::assertion_failure);
}

// Purging an album deletes its permission rows instead of turning them into grants on the
// root.
class permissions_test : public library_test {
 protected:
  // The permission table takes its name from a configuration row, and that row must exist when the
  // tables are registered. So the library is created once, the row is added, and the files are
  // opened again for a second create(), which registers and creates album_perms_1.
  void create() override {
    library_test::create();
    edit([&] {
      Config config(db_);
      config.name.set("account/smith/table/album_permissions");
      config.val.set(json::value("album_perms_1"));
      config.insert();
    });
    db_ = dba::db_sqlite::open(file_);
    db_.attach("parcelyn", path("parcelyn.db"));
    db_.attach("images", path("images.db"));
    db_.attach("faces", path("faces.db"));
    db_.attach("templates", path("templates.db"));
    library_test::create();
  }
};

TEST_F(permissions_test, a_purged_album_takes_its_grants_along) {
  auto permissions = db_.find_table<AlbumsPermissions>("main.album_perms_1");
  ASSERT_TRUE(permissions);
  Albums albums(db_);
  edit([&] {
    for (int a : {1, 2}) {
      albums.albumid.set(AlbumId(a));
      albums.album_name.set("a");
      albums.insert();
      permissions->albumid.set(AlbumId(a));
      permissions->entityid.set("peer");
      permissions->permission.set(AlbumsPermissions::permission_type(1));
      permissions->insert();
    }
  });
  // Only the last call is checked: the loop ends with a permission insert, after the calls caused
  // by the albums.
  EXPECT_EQ(ops_->calls.back(), "drop permissions main.album_perms_1");
  // The transaction ends inside the lambda while the row set is handed out, so album 1 stays
  // marked and unpurged until the reset below.
  auto rows = [&] {
    dba::unique_transaction tr(db_);
    auto r = albums.delete_rows(albums.albumid == AlbumId(1));
    tr.commit();
    return r;
  }();
  // This 2 is a number of rows: marking the album leaves both grants in place.
  EXPECT_EQ(sql("library.db", "SELECT count(*) FROM album_perms_1"), "2\n");
  rows.reset();
  // This 2 is an album id: only the grant on album 2 is left. A grant whose album had become null
  // would be listed as "root".
  EXPECT_EQ(sql("library.db", "SELECT group_concat(ifnull(albumid,'root')) FROM album_perms_1"),
            "2\n");
}

TEST_F(library_test, joins_and_composites) {
  edit([&] {
    add_image(1);
    add_image(2);
    ImagesFiles files(db_);
    // Two files for one photo, so the join with files returns two rows, both for photo 1; photo 2
    // has no file and does not appear.
    for (const char* p : {"/a/1.jpg", "/b/1.jpg"}) {
      files.file_path.set(p);
      files.imageid.set(ImageId(1));
      files.insert();
    }
    ImagesThumbnails thumbs(db_);
    for (int i : {1, 2}) {
      thumbs.imageid.set(ImageId(i));
      thumbs.serial_number.set(0);
      thumbs.image_thumbnail.set(stdx::binary());
      thumbs.insert();
    }
    Images images(db_);
    // The thumbnail was stored with serial 0. With the photo now at 1 the two differ, and the join
    // drops it, leaving photo 1 alone.
    images.serial_number.set(1);  // photo 2's thumbnail is now stale
    images.update(images.imageid == ImageId(2));
    Faces faces(db_);
    faces.faceid.set(FaceId(1));
    faces.imageid.set(ImageId(1));
    // Both tag coordinates are given, so the tag reads as a point. Of the box only three of four
    // parts are set, so it has to read as empty and not as a partial rectangle.
    faces.tag_x.set(3);
    faces.tag_y.set(4);
    faces.bbox_x.set(1);
    faces.bbox_y.set(2);
    faces.bbox_h.set(5);
    faces.insert();
  });
  ImagesWithFiles with_files(db_);
  EXPECT_EQ(with_files.select(), 2u);
  ImagesWithThumbnails with_thumbs(db_);
  EXPECT_EQ(with_thumbs.select(), 1u);
  EXPECT_EQ(with_thumbs.imageid.get(), ImageId(1));

  ImagesFiles files(db_);
  // The select fills the object with the row found, so where_path() then gives a condition on that
  // same path.
  EXPECT_EQ(files.select_by_path("/b/1.jpg"), 1u);
  EXPECT_EQ(dba::detail::text_for(files.where_path()), files.alias() + ".file_path = '/b/1.jpg'");

  FacesImages faces(db_);
  ASSERT_EQ(faces.select(), 1u);
  EXPECT_EQ(std::optional<cv::Point>(faces.tag), cv::Point(3, 4));
  EXPECT_FALSE(std::optional<cv::Rect>(faces.bbox));  // bbox_w is NULL
  // The size comes from the joined image, for which add_image() sets 640 by 480.
  EXPECT_EQ(std::optional<cv::Size>(faces.size), cv::Size(640, 480));
}

TEST_F(library_test, transfers_accept_rows_that_differ_by_a_null_album) {
  Transfers transfers(db_);
  edit([&] {
    add_image(1);
    // Both rows have the same transfer and photo and no album. SQLite treats NULLs as different
    // from each other in a unique index, so the second insert is accepted.
    for (int i = 0; i < 2; ++i) {
      transfers.transferid.set(TransferId(4));
      transfers.transfer_imageid.set(ImageId(1));
      transfers.insert();
    }
  });
  EXPECT_EQ(transfers.count(dba::select_set(transfers), dba::sql_true), 2u);
  // The two rows share one transfer id, so the maximum is the single value 4.
  EXPECT_EQ(dba::select_distinct_values(transfers.max_transferid, dba::sql_true),
            std::set<TransferId>{TransferId(4)});
  TransfersCurrent current(db_);
  edit([&] {
    current.imageid.set(ImageId(1));
    current.engineid.set("e");
    current.accountid.set("a");
    current.insert();
  });
  {
    // Temporary tables live on the write connection, which a library opened for good reads
    // through.
    dba::unique_transaction tr(db_);
    current.select();
    // Neither column was assigned: `available` has a default of false, while `transfer_bytes`
    // stays null.
    EXPECT_FALSE(current.available.get());
    EXPECT_TRUE(current.transfer_bytes.is_null());
  }

  // An empty table has no maximum.
  edit([&] { transfers.deleteWhere(dba::sql_true); });
  // An aggregate without grouping returns one row even for an empty table. The row count is
  // therefore 1 and says nothing about the contents; the maximum in it is NULL, and get() throws
  // on it.
  EXPECT_EQ(
      transfers.select(dba::order_by{}, dba::select_set(transfers.max_transferid), dba::sql_true, dba::sql_true, {}),
      1u);
  expect_error([&] { transfers.max_transferid.get(); }, "attempt to get NULL value");
}

}  // namespace library_tables_test
}  // namespace Data::Lib
