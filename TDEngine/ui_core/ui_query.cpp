/*
 * Turns a client's photo query, an array of JSON terms, into SQL conditions. Control goes from
 * parse_query_object to read_term, which picks one meaning per term and calls the matching
 * restrict function or adds the condition itself. The terms share two accumulators that grow only
 * by AND: row_condition_ for photo ids and album memberships, image_condition_ for hidden, date
 * and text. Explicit album restrictions pass through restrict_memberships, which adds the
 * account's album permissions. Free text is split into words, and each word is looked up in
 * several tables.
 */
#include "TDEngine/ui_core/ui_query.hpp"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <stdexcept>

#include "TDEngine/data/group_tables.hpp"
#include "TDEngine/ui_core/ui_ids.hpp"
#include "applog/logger.hpp"
#include "dba/select.hpp"
#include "dba/time_text.hpp"

namespace Logic {
namespace {

using namespace Data::Lib;

// ASCII classes by hand: no locale, no isalnum of a negative char.  Bytes from 0x80 up are
// letters here, so a UTF-8 sequence never splits a word.
bool is_word_start(unsigned char c) {
  return c >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool ends_word(unsigned char c) {
  return c < 0x20 || c == 0x7f || c == ' ';  // blanks \t\n\v\f\r are control bytes too
}

// "flag IS NULL" of a boolean column, whose condition form would read "flag=1 IS NULL".
dba::sql_boolean flag_is_null(const dba::sql_boolean& flag) {
  // The qualified call takes the pieces of the base expression, the bare column, instead of the
  // boolean's own "=1" form.
  dba::detail::expression::piece_list pieces = flag.dba::detail::expression::pieces();
  pieces.push_back({" IS NULL"});
  return dba::sql_boolean(std::move(pieces), flag.tables(), dba::sql_boolean::plain);
}

}  // namespace

// A word starts at a letter, digit or non-ASCII byte but ends only at a blank or control byte, so
// punctuation after its start stays in it. Words under two bytes are dropped: "(new-york, a 7b"
// gives "new-york," and "7b". The length counts bytes, so a single two-byte UTF-8 letter is kept.
std::vector<std::string> text_words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && !is_word_start(static_cast<unsigned char>(text[i]))) ++i;
    const std::size_t begin = i;
    while (i < text.size() && !ends_word(static_cast<unsigned char>(text[i]))) ++i;
    if (i - begin >= 2) words.emplace_back(text.substr(begin, i - begin));
  }
  return words;
}

dba::sql_boolean text_word_condition(const std::string& word, Images& images) {
  const dba::db_sqlite db = images.database();
  const std::string pattern = "%" + word + "%";
  Albums albums(db);
  AlbumsImages links(db);
  ImagesFiles files(db);
  Faces faces(db);
  Persons persons(db);
  // Album, file and person matches go through subqueries on the photo id, so several matching
  // albums or faces do not repeat a photo. The caption is tested directly on the caller's table.
  const dba::sql_boolean in_named_album = dba::in_subquery(
      images.imageid,
      dba::select_set(links.imageid)
          .sql(dba::in_subquery(
              links.albumid,
              dba::select_set(albums.albumid).sql(dba::like(albums.album_name, pattern)))));
  const dba::sql_boolean captioned = dba::like(images.caption, pattern);
  const dba::sql_boolean in_named_file = dba::in_subquery(
      images.imageid, dba::select_set(files.imageid).sql(dba::like(files.file_path, pattern)));
  const dba::sql_boolean showing_named_person = dba::in_subquery(
      images.imageid,
      dba::select_set(faces.imageid)
          .sql(dba::in_subquery(faces.personid, PersonsGroups::search(pattern, persons))));
  return ((in_named_album || captioned) || in_named_file) || showing_named_person;
}

// Each word must match, but not in the same place: "paris 2019" finds a photo captioned "paris"
// whose file path contains "2019". Text without usable words leaves the constant true and
// restricts nothing.
dba::sql_boolean query_condition_builder(Images& images, std::string text) {
  dba::sql_boolean condition = dba::sql_boolean::constant(true);
  for (const std::string& word : text_words(text))
    condition = condition && text_word_condition(word, images);
  return condition;
}

namespace query_detail {

// A dash selects the delimited form, where the "T" becomes the blank that time_from_string
// expects; other text is read as basic ISO. "2020-01-02T03:04:05.750" gives 03:04:05 on that day.
// A value that is not a string fails before the try and keeps its own error.
boost::posix_time::ptime read_date_time(const json::value& v) {
  const std::string text = v.get_string().str();
  try {
    boost::posix_time::ptime t;
    if (text.find('-') != std::string::npos) {
      std::string spaced = text;
      if (const auto at = spaced.find('T'); at != std::string::npos) spaced[at] = ' ';
      t = boost::posix_time::time_from_string(spaced);
    } else {
      t = dba::from_iso_basic_text(text);
    }
    // Thrown inside the try on purpose of the catch below, so special values end as "invalid date"
    // too.
    if (t.is_special()) throw std::out_of_range("special");
    // Stored dates have whole seconds.
    return boost::posix_time::ptime(t.date(),
                                    boost::posix_time::seconds(t.time_of_day().total_seconds()));
  } catch (const std::exception&) {
    throw std::invalid_argument("invalid date");
  }
}

void log_unrecognized_term() { TD_LOG(applog::WARNING) << "UI: unrecognized query object from UI"; }

}  // namespace query_detail

// --- restrictions -----------------------------------------------------------------------------

dba::sql_boolean image_query_base::album_permission(AlbumsImages& links) {
  if (!permissions_) return dba::sql_boolean::constant(true);
  const auto result = permissions_->get_permissions(account_, groups_);
  // The same set serves as an allow or a deny list. With {3}, the first form passes only links to
  // album 3, the second only links to other albums.
  return result->albums_allowed ? dba::in_values(links.albumid, result->albums)
                                : dba::not_in_values(links.albumid, result->albums);
}

// The wanted album and the permission must hold for the same membership row. Tested apart, a photo
// in a requested but forbidden album 3 would pass through its permitted album 4. When the query
// has its own membership part, the condition goes on that row; otherwise a subquery yields the
// photo ids.
template <class On>
void image_query_base::restrict_memberships(On&& on) {
  if (AlbumsImages* part = album_part()) {
    row_condition_ = row_condition_ && on(*part) && album_permission(*part);
    return;
  }
  AlbumsImages links(database());
  row_condition_ = row_condition_ &&
                   id_in(dba::select_set(links.imageid).sql(on(links) && album_permission(links)));
}

void image_query_base::restrict_album(AlbumId album) {
  const dba::db_sqlite db = database();
  switch (album.value) {
    case -4: {  // photos with a face without a person
      Faces faces(db);
      row_condition_ =
          row_condition_ && id_in(dba::select_set(faces.imageid).sql(dba::is_null(faces.personid)));
      return;
    }
    case -3: {  // photos in no album
      AlbumsImagesWithAlbums in_albums(db);
      row_condition_ = row_condition_ && id_not_in(dba::select_set(in_albums.AlbumsImages::imageid)
                                                       .sql(dba::sql_boolean::constant(true)));
      return;
    }
    case -2: {  // the 500 photos added last
      Images latest(db);
      const dba::order_by order{{latest.add_date, dba::descending},
                                {latest.image_date, dba::ascending}};
      // The 500 are chosen from the whole table before other terms apply, so a further term can
      // leave fewer.
      row_condition_ =
          row_condition_ && id_in(dba::select_set(latest.imageid)
                                      .sql(dba::sql_boolean::constant(true),
                                           dba::sql_boolean::constant(true), order, {500, 0}));
      return;
    }
    default:
      restrict_memberships([&](AlbumsImages& links) { return links.albumid == album; });
  }
}

void image_query_base::restrict_albums(const std::set<AlbumId>& albums) {
  restrict_memberships([&](AlbumsImages& links) { return dba::in_values(links.albumid, albums); });
}

void image_query_base::restrict_branch(AlbumId album) {
  const Albums::album_set below = Albums(database()).get_descendants(album);
  // An album without descendants takes the single-album path, the only one on which the special
  // negative ids are recognized.
  if (below->empty()) return restrict_album(album);
  std::set<AlbumId> all = *below;
  all.insert(album);
  restrict_albums(all);
}

void image_query_base::restrict_branches(const std::set<AlbumId>& albums) {
  Albums tree(database());
  std::set<AlbumId> all = albums;
  // Overlapping branches merge in the set: 1 with {2, 3} below it and 2 with {3} give {1, 2, 3}.
  for (const AlbumId album : albums) {
    const Albums::album_set below = tree.get_descendants(album);
    all.insert(below->begin(), below->end());
  }
  restrict_albums(all);
}

void image_query_base::restrict_image(ImageId image) {
  row_condition_ = row_condition_ && id_equals(image);
}

void image_query_base::restrict_images(const std::set<ImageId>& images) {
  row_condition_ = row_condition_ && id_in(images);
}

void image_query_base::restrict_person(PersonId person) {
  Faces faces(database());
  row_condition_ =
      row_condition_ && id_in(dba::select_set(faces.imageid).sql(faces.personid == person));
}

// One listed person in a photo is enough. Requiring two persons together takes two separate person
// terms, each with its own subquery.
void image_query_base::restrict_persons(const std::set<PersonId>& persons) {
  Faces faces(database());
  row_condition_ =
      row_condition_ &&
      id_in(dba::select_set(faces.imageid).sql(dba::in_values(faces.personid, persons)));
}

// --- the parser -------------------------------------------------------------------------------

void image_query_base::parse_query_object(const json::array_type& terms) {
  // An empty array adds no restriction. If a term throws, the conditions of the terms before it
  // remain.
  for (const json::value& term : terms) read_term(term);
}

// Keys are tested in a fixed order and the first one recognized decides the term; later keys in
// the same object are ignored. A query on both an image id and "hidden" therefore needs two terms.
void image_query_base::read_term(const json::value& term) {
  const json::object_type& members = term.get_object();
  const auto has = [&](std::string_view key) { return members.count(key) > 0; };
  const auto value = [&](std::string_view key) -> const json::value& { return term[key]; };
  // Only the first element decides the kind, so [201, 83], a person and then an album, is read as
  // persons and fails at 83. An empty array counts as albums.
  const auto person_first = [](const json::value& arr) {
    const json::array_type& ids = arr.get_array();
    return !ids.empty() && Data::is_json_id<PersonId>(ids.front());
  };

  if (has("albumid") || has("branchid")) {
    const bool branch = !has("albumid");
    const json::value& v = value(branch ? "branchid" : "albumid");
    // Album keys also accept a person: 201 restricts to person 12, 83 to album 5.
    if (Data::is_json_id<PersonId>(v)) return restrict_person(Data::id_from_json<PersonId>(v));
    const AlbumId album = Data::id_from_json<AlbumId>(v);
    return branch ? restrict_branch(album) : restrict_album(album);
  }
  if (has("albumids") || has("branchids")) {
    const bool branch = !has("albumids");
    const json::value& v = value(branch ? "branchids" : "albumids");
    if (person_first(v)) return restrict_persons(read_ids<PersonId>(v));
    const std::set<AlbumId> albums = read_ids<AlbumId>(v);
    return branch ? restrict_branches(albums) : restrict_albums(albums);
  }
  if (has("noalbum")) {
    AlbumsImagesWithAlbums in_albums(database());
    const std::string type = value("noalbum").get_string().str();
    row_condition_ =
        row_condition_ &&
        id_not_in(
            dba::select_set(in_albums.AlbumsImages::imageid).sql(in_albums.album_type == type));
    return;
  }
  if (has("imageid")) return restrict_image(Data::id_from_json<ImageId>(value("imageid")));
  if (has("imageids")) return restrict_images(read_ids<ImageId>(value("imageids")));
  if (has("personid")) return restrict_person(Data::id_from_json<PersonId>(value("personid")));
  if (has("personids")) return restrict_persons(read_ids<PersonId>(value("personids")));
  // With groups disabled, these keys fall through to the tests below and, if none matches, to the
  // warning.
  if (groups_enabled_ && (has("groupid") || has("groupids"))) {
    const std::set<GroupId> groups =
        has("groupid") ? std::set<GroupId>{Data::id_from_json<GroupId>(value("groupid"))}
                       : read_ids<GroupId>(value("groupids"));
    const dba::db_sqlite db = database();
    Faces faces(db);
    PersonsGroups members(db);
    const dba::sql_query in_groups =
        dba::select_set(members.personid).sql(dba::in_values(members.groupid, groups));
    row_condition_ =
        row_condition_ &&
        id_in(dba::select_set(faces.imageid).sql(dba::in_subquery(faces.personid, in_groups)));
    return;
  }
  if (has("hidden")) {
    Images& images = images_table();
    // NOT of a NULL flag is NULL in SQL and would drop the row, so an unset flag is accepted
    // explicitly as not hidden.
    image_condition_ =
        image_condition_ && (value("hidden").get_boolean()
                                 ? dba::sql_boolean(images.hidden)
                                 : flag_is_null(images.hidden) || dba::logical_not(images.hidden));
    return;
  }
  if (has("date")) {
    const json::value& range = value("date");
    // Called only for its type check: a date that is not an object fails here.
    range.get_object();
    // The range is half open: from 2020-01-01 to 2021-01-01, both at midnight, it covers 2020
    // without the first second of 2021.
    if (range.count("begin") || range.count("end")) {
      Images& images = images_table();
      if (range.count("begin"))
        image_condition_ =
            image_condition_ &&
            dba::greater_equal(images.image_date, query_detail::read_date_time(range["begin"]));
      if (range.count("end"))
        image_condition_ = image_condition_ &&
                           dba::less(images.image_date, query_detail::read_date_time(range["end"]));
    }
    return;
  }
  if (text_enabled_ && has("text")) {
    image_condition_ = image_condition_ &&
                       query_condition_builder(images_table(), value("text").get_string().str());
    return;
  }
  // An unknown term adds no condition and does not fail the query.
  query_detail::log_unrecognized_term();
}

}  // namespace Logic
