// The album tables of a library: the album tree ("main.albums", an undo table), the photos of
// each album with their order ("main.album_images"), one permission table per account
// (named by its creator), and the joins of albums with their photos.
#pragma once

#include <boost/bimap.hpp>
#include <boost/bimap/multiset_of.hpp>
#include <boost/bimap/set_of.hpp>
#include <boost/optional.hpp>
#include <boost/variant.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "TDEngine/data/album_content.hpp"
#include "TDEngine/data/image_tables.hpp"
#include "TDEngine/data/library_undo_table.hpp"
#include "TDEngine/data/typed_id.hpp"
#include "TDEngine/data/undo_state.hpp"
#include "TDEngine/data/variable_precision_date.hpp"
#include "dba/column.hpp"
#include "dba/select.hpp"

namespace Data::Lib {

class Albums : public counted_undo_table {
 public:
  // One built-in album type: the root of its own forest of albums.  The table is fixed at
  // compile time; the user cannot add types.
  struct album_root {
    std::string type;       // as stored in album_type
    std::string name;       // shown to the user
    bool hierarchy;         // albums of the type may have sub-albums
    bool multi_membership;  // an image may be in several albums of the type
    std::vector<std::string> album_order;
  };
  // The four roots in their order ("event", "place", "keyword", "fixed"), as [roots, roots_end).
  static const album_root* roots();
  static const album_root* roots_end();
  // The root of a type text (exact, case-sensitive), or roots_end().
  static const album_root* root_index(const std::string& type);

  struct parent {};
  struct child {};
  // A top-level album hangs under its type text, every other album under its parent's id.
  using parent_key = boost::variant<std::string, AlbumId>;
  using album_set = std::shared_ptr<const std::set<AlbumId>>;

  // The album hierarchy of one library database with memoised answers, and the albums whose
  // dates and thumbnail are recomputed before the current UNIQUE transaction commits.
  //
  // Thread-safety: the questions and populate run under shared transactions of any number of
  // threads; one mutex serialises look-up-and-fill and building the tree.  A published tree
  // never changes and is handed out by shared pointer, so holders walk it without a lock.
  // albums_to_update and what goes with it (the photos named by the marks, the albums to read
  // whole, the contents kept between commits) are touched only by writers (serialised by the
  // UNIQUE transaction).
  class cache_type {
   public:
    // A built tree takes its nodes from one arena that goes with it (it is filled once and
    // never changed); a tree made elsewhere uses the default resource.
    using tree_type =
        boost::bimap<boost::bimaps::multiset_of<boost::bimaps::tagged<parent_key, parent>>,
                     boost::bimaps::set_of<boost::bimaps::tagged<AlbumId, child>>,
                     std::pmr::polymorphic_allocator<char>>;

    // Builds and publishes the tree unless one is held (one query of three columns).
    void populate(const dba::db_sqlite& db);
    // Drops the tree, the memoised answers and the kept contents; albums_to_update stays.
    void invalidate();
    std::shared_ptr<const tree_type> tree() const;
    // Memoised answers on the tree held (which must be built); never the album itself.
    album_set children(AlbumId album);
    album_set descendants(AlbumId album);
    album_set ancestors(AlbumId album);
    // Rollback listener: empties the marks; drops the tree when albums were touched.
    bool on_rollback(const dba::db_sqlite& db, const std::set<std::string>& tables);

    std::set<AlbumId> albums_to_update;
    // The photos whose membership or dates, presence or hiding the marks of the transaction
    // changed, per marked album; an album also in albums_to_reread is read whole instead.
    std::map<AlbumId, std::set<ImageId>> images_to_update;
    std::set<AlbumId> albums_to_reread;
    // The content of albums refreshed by their photos, as of the last refresh.
    std::map<AlbumId, album_content> contents;

    // A savepoint rolled back may have taken named memberships with it, or the rows a refresh
    // inside it brought the contents up to: named albums are read whole, contents are dropped.
    // Registered once per UNIQUE level that names photos or refreshes.
    static void guard_level(const dba::db_sqlite& db, const std::shared_ptr<cache_type>& cache);

   private:
    using memo = std::map<AlbumId, album_set>;
    album_set answer(memo& map, AlbumId album,
                     void (cache_type::*fill)(AlbumId, std::set<AlbumId>&));
    void fill_children(AlbumId album, std::set<AlbumId>& out);
    void fill_descendants(AlbumId album, std::set<AlbumId>& out);
    void fill_ancestors(AlbumId album, std::set<AlbumId>& out);
    void report_cycle(AlbumId album);

    std::weak_ptr<void> guarded_level_;
    mutable std::mutex mutex_;
    std::shared_ptr<const tree_type> tree_;
    memo ancestors_map_;
    memo children_map_;
    memo descendants_map_;
    bool cycle_reported_ = false;
  };

  explicit Albums(const dba::db_sqlite& db);
  ~Albums() override;
  void primary_key(key_columns& key) override { key.push_back(&albumid); }

  // --- the tree (valid until the next invalidation; shared pointers stay usable after it)
  album_set get_children(AlbumId album);
  album_set get_descendants(AlbumId album);
  album_set get_ancestors(AlbumId album);
  std::shared_ptr<const cache_type::tree_type> get_tree();
  // The database's cache, created if needed, with its tree built.
  std::shared_ptr<cache_type> get_cache();
  // The database's cache, made (empty) when missing.
  static std::shared_ptr<cache_type> cache_of(const dba::db_sqlite& db);
  // The database's cache, or null; never creates one.
  static std::shared_ptr<cache_type> find_cache(const dba::db_sqlite& db);
  // Marks the album and its ancestors for the refresh before the commit.
  void cache_invalidate_album(AlbumId album);
  // Marks the ancestors of every album and, unless ancestors_only, the albums themselves.
  void cache_invalidate_rows(const std::set<AlbumId>& albums, bool ancestors_only);
  // The same on `db`, without a table object: the hooks of single-row edits call them per row.
  static void mark_album(const dba::db_sqlite& db, AlbumId album);
  static void mark_rows(const dba::db_sqlite& db, const std::set<AlbumId>& albums,
                        bool ancestors_only);
  // Marks each album and its ancestors, naming the photos of the album whose membership or
  // dates, presence or hiding changed: the refresh then looks only at those photos.
  static void mark_images(const dba::db_sqlite& db,
                          const std::map<AlbumId, std::set<ImageId>>& images);
  // Drops the tree (and again if the current UNIQUE level rolls back).
  static void invalidate_tree(const dba::db_sqlite& db);

  // --- dates and thumbnails (true when the row changed)
  bool update_dates(AlbumId album, cache_type& cache);
  bool update_thumbnail(AlbumId album, cache_type& cache);
  // Refreshes every marked album now and empties the marks.
  void update_albums_now();
  // The pre-commit hook the marking registers.
  static void refresh_on_commit(const dba::db_sqlite& db);
  // Returns the album to an automatic thumbnail and chooses it now.
  void set_thumbnail(AlbumId album);
  void update_all_dates();
  void update_all_thumbnails();

  // --- edits, each recorded in `undo`
  void rename_album(undo_state::record& undo, AlbumId album, const std::string& name);
  void update_moved_albums(const std::set<AlbumId>& albums, undo_state::record& undo, AlbumId dest);
  void update_moved_albums2(const std::set<AlbumId>& albums, undo_state::record& undo);
  void set_parent(undo_state::record& undo, AlbumId dest, AlbumId source);
  void update_subtree(undo_state::record& undo, const std::set<AlbumId>& albums);
  void undo_album_rows(AlbumId album, undo_state::record& undo);
  row_ids_ptr delete_album(AlbumId album);
  // Undo functions.
  static void update_name(const dba::db_sqlite& db, const json::value& args);
  static void update_parents(const dba::db_sqlite& db, const json::value& args);
  static undo_state::held_value album_rowids(const dba::db_sqlite& db, const json::value& args);
  static void restore_rows(const dba::db_sqlite& db, const undo_state::held_value& rows);

  dba::column<AlbumId, dba::NOT_NULL | dba::CONST> albumid{*this, "albumid"};
  dba::column<AlbumId> album_parentid{*this, "album_parentid"};
  dba::column<std::string, dba::NOT_NULL> album_type{*this, "album_type", "'fixed'"};
  dba::column<std::string, dba::NOT_NULL> album_name{*this, "album_name"};
  dba::column<variable_precision_date> date_first{*this, "date_first"};
  dba::column<variable_precision_date> date_median{*this, "date_median"};
  dba::column<variable_precision_date> date_last{*this, "date_last"};
  dba::column<ImageId> thumbid{*this, "thumbid"};
  dba::column<bool, dba::NOT_NULL> thumb_auto{*this, "thumb_auto", "0"};
  dba::column<std::uint32_t, dba::NOT_NULL> serial_number{*this, "serial_number", "0"};

 protected:
  // Keep the album tree cache in step with the rows.
  void insertPostHook(const insert_args& args) const override;
  void updatePreHook(const dba::sql_boolean& condition) override;
  void deletePreHook(const dba::sql_boolean& condition) override;
  void deletePostHook(const dba::sql_boolean& condition) override;
  void undeletePostHook(const row_ids& rows) override;
  purge_pre_function purgePreHookFunction() override;

 private:
  void move_albums(const std::set<AlbumId>& albums, undo_state::record& undo,
                   std::optional<AlbumId> dest);
  // The refresh of an album whose marks all named their photos.
  void refresh_by_photos(AlbumId album, cache_type& cache);
  // The three dates computed (none: the album has no present photo), stored when they differ.
  bool store_dates(AlbumId album, const std::optional<album_content::dates_type>& dates);
  // With the row of `album` selected: true when its thumbnail is the user's and stays.
  bool keeps_user_thumbnail(AlbumId album, const std::set<AlbumId>& below);
  // The thumbnail chosen (none: no candidate), stored when it differs.
  bool store_thumbnail(AlbumId album, std::optional<ImageId> chosen);
  // Refreshes every marked album and empties the marks.
  void refresh_marked(cache_type& cache);
};

class AlbumsImages : public dba::table {
 public:
  explicit AlbumsImages(const dba::db_sqlite& db);
  ~AlbumsImages() override;
  void primary_key(key_columns& key) override {
    key.push_back(&albumid);
    key.push_back(&imageid);
  }

  dba::column<AlbumId, dba::NOT_NULL | dba::CONST> albumid{*this, "albumid"};
  dba::column<ImageId, dba::NOT_NULL | dba::CONST> imageid{*this, "imageid"};
  dba::column<std::int64_t> image_position{*this, "image_position"};

  // Membership edits, each recorded in `undo`.
  void append_images(undo_state::record& undo, AlbumId album, const std::set<ImageId>& images);
  void remove_images(undo_state::record& undo, AlbumId album, const std::set<ImageId>& images);
  void remove_all_images(undo_state::record& undo, AlbumId album);
  void remove_from_type(undo_state::record& undo, const std::string& type,
                        const std::set<ImageId>& images);
  void place_in_exclusive_album(undo_state::record& undo, AlbumId album, const std::string& type,
                                const std::set<ImageId>& images);
  void moveImages(undo_state::record& undo, AlbumId source, AlbumId dest);
  // Moves `images` of the album before `before` (none: to the end).
  void reorderImages(undo_state::record& undo, AlbumId album, boost::optional<ImageId> before,
                     const std::set<ImageId>& images);
  // Undo functions.
  static void delete_images(const dba::db_sqlite& db, const json::value& args);
  static void insert_images(const dba::db_sqlite& db, const json::value& args);
  static void update_order(const dba::db_sqlite& db, const json::value& args);

 protected:
  // The albums whose photos change are recomputed.
  void insertPreHook(const insert_args& args) const override;
  void insertPostHook(const insert_args& args) const override;
  void deletePreHook(const dba::sql_boolean& condition) override;

 private:
  // Registers insert_images per album for the rows meeting `where`, then deletes them.
  void remove_with_undo(undo_state::record& undo, const dba::sql_boolean& where);
};

// One account's sharing rules: policies (entityid NULL) and rules of one peer or peer group, on
// the root, on every album of a type, or on one album; and their evaluation for a peer.
class AlbumsPermissions : public dba::table {
 public:
  enum permission_type : std::int32_t { allow = 1, deny = 2 };

  static constexpr std::string_view name_prefix = "album_perms_";

  // What a rule applies to: the whole library, the albums of one type, or one album (and, in
  // both latter cases, what hangs below).  The root is also the default of every type.
  struct root_type {
    friend bool operator==(root_type, root_type) { return true; }
    friend bool operator<(root_type, root_type) { return false; }
  };
  using target_type = boost::variant<root_type, std::string, AlbumId>;

  // The evaluation for one peer: the rule record that decided each album of the tree (null
  // when no rule applied) and the smaller of the allowed and denied lists.
  struct permission_result {
    std::map<AlbumId, json::value> records;
    std::set<AlbumId> albums;
    // true: `albums` are exactly the allowed albums; false: exactly the denied ones.
    bool albums_allowed = true;
  };
  using result_ptr = std::shared_ptr<const permission_result>;
  using album_set = std::shared_ptr<const std::set<AlbumId>>;

  // Memoised walks up the album tree (a key is a target: album, type text or the root).
  // level: 0 not yet known, else the rank that decided; data goes with it.
  struct level_entry {
    int level = 0;
    json::value data;
  };
  struct level_cache {
    std::map<target_type, level_entry> levels;
    std::shared_ptr<const Albums::cache_type::tree_type> tree;
    bool* cycle_reported = nullptr;  // one ERROR per flag (every cycle when null)
  };
  struct grant_cache {
    std::set<target_type> granted;
    std::set<target_type> not_granted;
    std::shared_ptr<const Albums::cache_type::tree_type> tree;
    bool* cycle_reported = nullptr;
  };
  // An album outside the tree, or on a parent cycle, resolves to 2 and is never granted; every
  // album on the way up keeps the answer.
  static std::pair<int, json::value> resolve_level(level_cache& cache, AlbumId album);
  static std::pair<int, json::value> resolve_root_level(level_cache& cache,
                                                        const std::string& root);
  static bool is_granted(grant_cache& cache, AlbumId album);
  static bool is_root_granted(const grant_cache& cache, const std::string& root);

  class cache_type;

  // `full_name`: "album_perms_N" (schema main) as the library configuration names it.
  AlbumsPermissions(const dba::db_sqlite& db, const std::string& full_name);
  ~AlbumsPermissions() override;

  // N of a name that may be used as a permission table: "album_perms_" and N from 1 to
  // 2^32 - 1 in decimal without leading zeros; nothing for any other text.
  static std::optional<std::uint32_t> table_number(std::string_view name);
  // Declares the reference of albumid to the albums table.
  void refer_to(Albums& albums);
  void primary_key(key_columns& key) override {
    key.push_back(&album_type);
    key.push_back(&albumid);
    key.push_back(&entityid);
  }

  // --- edits, run in the caller's UNIQUE transaction and recorded in `undo`
  // Sets (1, 2) or removes (none) the policy of `target`; records only a change.
  void setPolicy(undo_state::record& undo, const target_type& target,
                 std::optional<permission_type> policy);
  // Gives allow rows to `allow`, deny rows to `deny` and removes the rows of `remove`, in that
  // order; always recorded.
  void setPermissions(undo_state::record& undo, const std::set<std::string>& allow,
                      const std::set<std::string>& deny, const std::set<std::string>& remove,
                      const target_type& target);
  // Undo functions: [old policy, target, table full name], [old state, target, full name].
  static void reset_policy(const dba::db_sqlite& db, const json::value& args);
  static void reset_perms(const dba::db_sqlite& db, const json::value& args);
  // The workers: previous policy (0 none) or null when nothing changed; the old-state object
  // {"a", "d", "r"} of every named entity.
  json::value update_policy(const json::value& target, std::int64_t policy);
  json::value update_perms(const std::set<std::string>& allow, const std::set<std::string>& deny,
                           const std::set<std::string>& remove, const json::value& target);
  // A target in the undo records' form: null, a type text, or the album's integer form.
  static json::value target_to_json(const target_type& target);
  static target_type target_from_json(const json::value& target);

  // --- evaluation, inside a transaction on the database; results are shared and never change
  // The albums a peer (`entity`, member of `groups`) sees: result->albums, albums_allowed.
  result_ptr get_permissions(const std::string& entity, const std::set<std::string>& groups);
  // The same result, whose records say which rule decided each album.
  result_ptr get_album_permissions(const std::string& entity, const std::set<std::string>& groups);
  // The albums shared with at least one entity.
  album_set build_hierarchy_map();
  // The condition that `image_column` names a photo the peer may see: one in at least one
  // album its permissions let it see (a photo in no album never).  Reads only the cache.
  template <class Column>
  dba::sql_boolean permitted_albums(const std::string& account, const std::set<std::string>& groups,
                                    const Column& image_column) {
    return permitted_albums(database(), *get_permissions(account, groups), image_column);
  }
  // The same condition from an evaluation made before, on `db`'s memberships.
  template <class Column>
  static dba::sql_boolean permitted_albums(const dba::db_sqlite& db, const permission_result& seen,
                                           const Column& image_column) {
    if (seen.albums_allowed && seen.albums.empty()) return dba::sql_boolean::constant(false);
    AlbumsImages links(db);
    const dba::sql_boolean albums = seen.albums_allowed
                                        ? dba::in_values(links.albumid, seen.albums)
                                        : dba::not_in_values(links.albumid, seen.albums);
    return dba::in_subquery(image_column, dba::select_set(links.imageid).sql(albums));
  }
  // The database's permission cache, made on first use and emptied when the album tree it
  // was computed from is gone.
  std::shared_ptr<cache_type> get_cache();
  // The database's cache, made (empty) when missing.
  static std::shared_ptr<cache_type> cache_of(const dba::db_sqlite& db);
  // Drop what the database's cache holds for one table (or several).
  static void invalidate_table(cache_type& cache, const std::string& full_name);
  static void invalidate_tables(const dba::db_sqlite& db, const std::set<std::string>& names);

  dba::column<std::string, dba::CONST> album_type{*this, "album_type"};
  dba::column<AlbumId, dba::CONST> albumid{*this, "albumid"};
  dba::column<std::string, dba::CONST> entityid{*this, "entityid"};
  dba::column<permission_type, dba::NOT_NULL> permission{*this, "permission"};

 protected:
  // Every change drops what the permission cache holds for this table.
  void insertPostHook(const insert_args& args) const override;
  void updatePostHook(const dba::sql_boolean& condition) override;
  void deletePostHook(const dba::sql_boolean& condition) override;

 private:
  void drop_cache() const;
  dba::sql_boolean target_condition(const target_type& target);
  void set_target(const target_type& target);
  // The table of an undo record: a registered "main.album_perms_N", else "invalid undo
  // operation".
  static std::unique_ptr<AlbumsPermissions> undo_table(const dba::db_sqlite& db,
                                                       const json::value& name);
};

// The evaluations of every permission table of one database, computed on the album tree they
// name.  Thread-safety: readers under shared transactions fill it under `mutex`; published
// results never change.  Edits drop entries under their UNIQUE transaction.
class AlbumsPermissions::cache_type {
 public:
  std::mutex mutex;
  std::weak_ptr<const Albums::cache_type::tree_type> tree;
  // Per table, per (own entity, entity set): an entity set alone would give a peer the answer
  // computed for one of its groups with the ranks of the other.
  using entity_key = std::pair<std::string, std::set<std::string>>;
  std::map<std::string, std::map<entity_key, result_ptr>> results;
  std::map<std::string, album_set> shared;
  bool cycle_reported = false;
};

// Memberships of live albums, with the album's columns.
class AlbumsImagesWithAlbums : public Albums, public dba::inner_join<AlbumsImages> {
 public:
  explicit AlbumsImagesWithAlbums(const dba::db_sqlite& db)
      : Albums(db), dba::inner_join<AlbumsImages>(db) {
    where_and(Albums::albumid == AlbumsImages::albumid);
  }
  decltype(Albums::albumid)& albumid = Albums::albumid;
};

// Photos with their memberships (also of albums marked deleted).
class AlbumsImagesWithImagesBase : public Images, public dba::inner_join<AlbumsImages> {
 public:
  explicit AlbumsImagesWithImagesBase(const dba::db_sqlite& db)
      : Images(db), dba::inner_join<AlbumsImages>(db) {
    where_and(Images::imageid == AlbumsImages::imageid);
  }
  decltype(Images::imageid)& imageid = Images::imageid;
};

class AlbumsImagesWithImages : public AlbumsImagesWithImagesBase {
 public:
  explicit AlbumsImagesWithImages(const dba::db_sqlite& db) : AlbumsImagesWithImagesBase(db) {}

  // The photos of one album: highest position first, then by date.
  const dba::order_by album_order{{AlbumsImages::image_position, dba::descending},
                                  {image_date, dba::ascending},
                                  {image_date_precision, dba::ascending},
                                  {image_date_orig, dba::ascending}};
  // Photos grouped by album, each album as album_order.
  const dba::order_by grouped_order{{AlbumsImages::albumid, dba::ascending},
                                    {AlbumsImages::image_position, dba::descending},
                                    {image_date, dba::ascending},
                                    {image_date_precision, dba::ascending},
                                    {image_date_orig, dba::ascending}};
};

}  // namespace Data::Lib
