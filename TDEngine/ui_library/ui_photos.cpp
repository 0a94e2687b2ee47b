/*
 * Edits photos of the open library for the local UI: edit list, date, caption, visibility and
 * detection priority. A writing handler opens one unique transaction and throws before its commit
 * on an unknown photo, so the library stays as it was. For the edit list, edit_manipulations does
 * the arithmetic on JSON alone, and setPhotoManipulation surrounds it with the new thumbnail, the
 * serial bumps and the request for detection. Such requests go through one process-wide hook,
 * which the handlers reach after their transaction has ended.
 */
#include "TDEngine/ui_library/ui_photos.hpp"

#include <cmath>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "TDEngine/data/album_tables.hpp"
#include "TDEngine/data/face_tables.hpp"
#include "TDEngine/data/group_tables.hpp"
#include "TDEngine/data/image_tables.hpp"
#include "TDEngine/data/variable_precision_date.hpp"
#include "TDEngine/library/library_access.hpp"
#include "TDEngine/ui_core/method_table.hpp"
#include "TDEngine/ui_core/ui_handler_log.hpp"
#include "TDEngine/ui_core/ui_ids.hpp"
#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "comm/exception.hpp"
#include "dba/handles.hpp"
#include "dba/transaction.hpp"

namespace Logic {
namespace {

using namespace Data::Lib;

void library_process_now(ImageId id) { library_access::process_image_now(id.value); }

// Returns a reference so that set_process_now can replace the hook. No lock is taken, so the hook
// has to be in place before handlers run on other threads.
UI_Photos::process_now_hook& process_now() {
  static UI_Photos::process_now_hook hook = &library_process_now;
  return hook;
}

// Reached when an update by key does not hit exactly one row although that row was read earlier in
// the same transaction.
void database_failure() {
  applog::assertion_failed("database failure", __FILE__, __PRETTY_FUNCTION__, __LINE__);
}

// A stored "rotate" value: reals rounded half up, integers as they are, anything else 0.
std::int64_t stored_rotation(const json::value& v) {
  if (v.is_real()) return static_cast<std::int64_t>(v.get_real() + 0.5);
  return v.get_integer_or(0);
}

// Brings an angle into 0 to 359, so that equal turns compare equal: 360 becomes 0, -90 becomes
// 270.
std::int64_t into_circle(std::int64_t degrees) {
  while (degrees < 0) degrees += 360;
  while (degrees >= 360) degrees -= 360;
  return degrees;
}

// The one key of a list element, or "" for an element of another shape.
std::string element_key(const json::value& element) {
  // The empty key matches no named edit, so edit_manipulations carries such an element along
  // unchanged.
  if (!element.is_object() || element.get_object().size() != 1) return {};
  return std::string(element.get_object().begin()->first.str());
}

// Adds 1 to the serial of every album (or group) showing `image` as its thumbnail.
template <class Table, class IdColumn>
void bump_thumbnail_serials(const dba::db_sqlite& db, ImageId image, IdColumn Table::*id) {
  Table rows(db);
  const std::uint32_t n =
      dba::select_set(rows.*id, rows.serial_number).select(rows.thumbid == image);
  // Keys and serials are copied out first, so no update runs while the result rows are still being
  // walked.
  std::vector<std::pair<decltype((rows.*id).get()), std::uint32_t>> found;
  for (std::uint32_t i = 0; i < n; ++i) {
    rows.set_row(i);
    const std::optional<std::uint32_t> serial = rows.serial_number;
    found.emplace_back((rows.*id).get(), serial.value_or(0));
  }
  for (const auto& [key, serial] : found) {
    Table row(db);
    row.serial_number.set(serial + 1);
    if (row.update(row.*id == key) != 1) database_failure();
  }
}

// What an edit of a photo reads before it changes the photo: its row and what its thumbnail is
// made from.
struct photo_edit {
  std::optional<json::array_type> stored;
  Images::processed_flag processed = Images::not_processed;
  std::uint32_t serial = 0;
  Images::thumbnail_source source;

  json::value stored_list() const {
    return stored ? json::value(*stored) : json::value::make_array();
  }
  // The same photo as read before: no edit and no other file came in between.
  bool same_as(const photo_edit& other) const {
    // Serial and list reveal another edit, hash and size another file. The processed flag is left
    // out because setPhotoManipulation takes it from the second read.
    return serial == other.serial && stored == other.stored && source.hash == other.source.hash &&
           source.size == other.source.size;
  }
};

// Needs a level.  Errors: not found "image not found".
photo_edit read_photo_edit(const dba::db_sqlite& db, ImageId image) {
  Images images(db);
  if (dba::select_set(images.manipulations, images.processed, images.serial_number)
          .select(images.imageid == image) != 1)
    throw comm::not_found_error(k_image_not_found);
  photo_edit edit;
  edit.stored = images.manipulations;
  edit.processed = images.processed.get();
  edit.serial = images.serial_number.get();
  Images all(db);
  edit.source = Images::read_thumbnail_source(all, image);
  return edit;
}

}  // namespace

void UI_Photos::set_process_now(process_now_hook hook) {
  process_now() = hook ? std::move(hook) : &library_process_now;
}

void UI_Photos::queue_for_detection(ImageId id) { process_now()(id); }

// Splits the stored list into rotation, crop and other edits, applies the named edit, then
// normalizes and applies the quarter turn. The result has a fixed order: rotate unless it is 0,
// rcrop, then the others as they stood. Even a call without arguments can change the list: crop
// angle 50 comes back as rotation 90 and angle -40.
json::value UI_Photos::edit_manipulations(const json::value& stored, const json::value& args,
                                          bool& rotation_changed) {
  std::int64_t old_rotation = 0;
  json::value crop = json::value::make_array();
  std::vector<json::value> others;
  if (stored.is_array()) {
    for (const json::value& element : stored.get_array()) {
      const std::string key = element_key(element);
      if (key == "rotate") {
        old_rotation = stored_rotation(element[key]);
      } else if (key == "rcrop") {
        const json::value& c = element[key];
        // An empty array stands for no crop, which keeps the get_array call below valid.
        crop = c.is_array() ? c : json::value::make_array();
      } else {
        others.push_back(element);
      }
    }
  }
  std::int64_t rotation = old_rotation;

  const std::string name(args["Manipulation"].string_or({}).str());
  const json::value& parameters = args["Parameters"];
  if (name == "rotate") {
    // Replaces the stored rotation instead of adding to it. The fraction is cut off, so 45.9
    // counts as 45, which the rounding below takes to 0.
    rotation =
        parameters.is_null() ? 0 : static_cast<std::int64_t>(std::trunc(parameters.as_real()));
  } else if (name == "rcrop") {
    crop = parameters.is_array() ? parameters : json::value::make_array();
  } else if (!name.empty()) {
    // Touches the first element of that name and leaves later ones: with k stored as 1 and then 2,
    // null removes the 1 and keeps the 2.
    auto it = others.begin();
    while (it != others.end() && element_key(*it) != name) ++it;
    if (it != others.end()) {
      if (parameters.is_null()) {
        others.erase(it);
      } else {
        json::value changed = json::value::make_object();
        changed[name] = parameters;
        *it = changed;
      }
    } else if (!parameters.is_null()) {
      json::value added = json::value::make_object();
      added[name] = parameters;
      others.push_back(added);
    }
  }

  const json::array_type& given = crop.get_array();
  std::vector<json::value> c(given.begin(), given.end());
  // Fewer than four values make no crop. Exactly four get a fifth, the angle, as 0.
  if (c.size() < 4) c.clear();
  if (c.size() == 4) c.push_back(json::value(std::int64_t{0}));

  while (rotation < 0) rotation += 360;
  // The rotation must not be negative here, because C++ division and remainder go toward zero: -60
  // was made 300 above and ends as 270, while -60 itself would end as 0.
  const std::int64_t rest = rotation % 90;
  if (rest != 0) {
    // Rounds to the nearest quarter turn, 45 going down: 46 becomes 136 and then 90.
    if (rest > 45) rotation += 90;
    rotation = rotation / 90 * 90;
  }

  if (!c.empty()) {
    // Moves quarter turns from the crop angle into the rotation until the angle lies in -45 to 45;
    // their sum stays the same. Rotation 180 with angle -135 becomes 90 with -45. The rotation may
    // turn negative here, which into_circle settles below.
    double angle = c[4].as_real();
    while (angle < -45) angle += 90, rotation -= 90;
    while (angle > 45) angle -= 90, rotation += 90;
    c[4] = json::value(angle);
  }

  // Turns relative to the rotation reached so far, so it adds to a named edit of the same call. A
  // missing or non-integer value means no turn.
  const std::int64_t turn = args["Rotate"].get_integer_or(0);
  if (turn == 90 || turn == -90) {
    rotation += turn;
    // A quarter turn exchanges the third and fourth crop values: [100,80,40,30,10] becomes
    // [100,80,30,40,10].
    if (!c.empty()) std::swap(c[2], c[3]);
  } else if (turn != 0) {
    throw std::logic_error("invalid Rotate argument");
  }
  rotation = into_circle(rotation);
  // The old rotation is not rounded to a quarter turn first, so a stored 100 that is normalized to
  // 90 counts as changed.
  rotation_changed = rotation != into_circle(old_rotation);

  json::array_type list;
  if (rotation != 0) {
    json::value r = json::value::make_object();
    r["rotate"] = json::value(rotation);
    list.push_back(r);
  }
  if (!c.empty()) {
    json::value r = json::value::make_object();
    r["rcrop"] = json::value(json::array_type(c.begin(), c.end()));
    list.push_back(r);
  }
  for (json::value& o : others) list.push_back(std::move(o));
  return json::value(std::move(list));
}

json::value UI_Photos::setPhotoManipulation(UI&, const json::value& args) {
  scoped_handler_log log("setPhotoManipulation");
  const ImageId image = Data::id_from_json<ImageId>(args["ImageId"]);
  const std::shared_ptr<dba::db_sqlite> db = UI::library_db();
  // The thumbnail is decoded between a read level and the level that writes, so that no reader
  // or writer of the library waits for the decode; an edit that came in between sends it round
  // again, and after a few rounds the decode runs in the writing level, which always completes.
  constexpr int rounds_outside = 3;
  // Rounds 0 to 2 decode outside the writing transaction. Round 3 reads, decodes and writes inside
  // it, so nothing can come in between and the loop ends.
  for (int round = 0;; ++round) {
    const bool outside = round < rounds_outside;
    std::optional<photo_edit> before;
    std::optional<json::value> list;
    bool rotation_changed = false;
    stdx::binary thumbnail;
    if (outside) {
      {
        // The inner block ends this shared transaction before the decode. A refused Rotate or a
        // failing decode in these rounds throws before the unique transaction is opened.
        dba::shared_transaction t(*db);
        before = read_photo_edit(*db, image);
      }
      list = edit_manipulations(before->stored_list(), args, rotation_changed);
      before->source.list = *list;
      thumbnail = Images::thumbnail_of(before->source);
    }
    dba::unique_transaction tr(*db);
    photo_edit now = read_photo_edit(*db, image);
    // Nothing is written yet in this round, so it can simply be left; its list and thumbnail
    // belong to a state that is gone.
    if (outside && !now.same_as(*before)) continue;
    if (!outside) {
      list = edit_manipulations(now.stored_list(), args, rotation_changed);
      now.source.list = *list;
      thumbnail = Images::thumbnail_of(now.source);
    }

    Images row(*db);
    row.manipulations.set(list->get_array());
    row.serial_number.set(now.serial + 1);
    // A processed photo without a face row goes back to not processed when its rotation changes.
    // One with faces keeps its flag and is not queued.
    if (now.processed != Images::not_processed && rotation_changed) {
      Faces faces(*db);
      if (faces.count(dba::select_set(faces.imageid), faces.imageid == image) == 0) {
        row.processed.set(Images::not_processed);
        // Deferred to after the commit, so that detection finds the new rotation stored.
        db->add_post_commit([image] { process_now()(image); });
      }
    }
    if (row.update(row.imageid == image) != 1) database_failure();

    ImagesThumbnails thumbnails(*db);
    // The thumbnail gets the same serial as the photo row, in the same transaction.
    thumbnails.store_made(now.serial + 1, image, thumbnail);
    bump_thumbnail_serials(*db, image, &Albums::albumid);
    bump_thumbnail_serials(*db, image, &Groups::groupid);
    tr.commit();
    return *list;
  }
}

json::value UI_Photos::setPhotoDate(UI&, const json::value& args) {
  scoped_handler_log log("setPhotoDate");
  const json::value& precision = args["DatePrecision"];
  const variable_precision_date date = variable_precision_date::parse(
      std::string(args["ImageDate"].get_string().str()),
      precision.is_null() ? std::nullopt : std::optional<std::int64_t>(precision.get_integer()));
  const std::set<ImageId> ids = read_ids<ImageId>(args["ImageIds"]);
  if (ids.empty()) return {};
  const std::shared_ptr<dba::db_sqlite> db = UI::library_db();
  dba::unique_transaction tr(*db);
  {
    Images images(*db);
    // Saves the current date of photos that have no original yet, before it is overwritten below.
    // A later change finds the column filled, so the first date survives.
    if (dba::select_set(images.imageid, images.image_date)
            .select(dba::in_values(images.imageid, ids) && dba::is_null(images.image_date_orig)) >
        0) {
      std::vector<std::pair<ImageId, boost::posix_time::ptime>> keep;
      for (std::uint32_t i = 0; i < images.row_count(); ++i) {
        images.set_row(i);
        keep.emplace_back(images.imageid.get(), images.image_date.get());
      }
      for (const auto& [id, time] : keep) {
        Images row(*db);
        row.image_date_orig.set(time);
        if (row.update(row.imageid == id) != 1) database_failure();
      }
    }
  }
  Images row(*db);
  row.image_date.set(date.time);
  row.image_date_precision.set(static_cast<std::uint32_t>(date.precision));
  // The ids are a set, so duplicates in the call do not upset this comparison. One unknown id
  // makes the count fall short, and the missing commit also drops the original dates written
  // above.
  if (static_cast<std::size_t>(row.update(dba::in_values(row.imageid, ids))) != ids.size())
    throw comm::not_found_error(k_image_not_found);
  tr.commit();
  return {};
}

json::value UI_Photos::editPhotoCaption(UI&, const json::value& args) {
  scoped_handler_log log("editPhotoCaption");
  const ImageId image = Data::id_from_json<ImageId>(args["ImageId"]);
  // A missing Caption is an error, while a null one clears the stored caption.
  if (args.count("Caption") == 0) throw std::invalid_argument("Caption not specified");
  const json::value& caption = args["Caption"];
  const std::shared_ptr<dba::db_sqlite> db = UI::library_db();
  dba::unique_transaction tr(*db);
  Images row(*db);
  if (caption.is_null())
    row.caption.set_null();
  else
    row.caption.set(std::string(caption.get_string().str()));
  if (row.update(row.imageid == image) != 1) {
    throw comm::not_found_error(k_image_not_found);
  }
  tr.commit();
  return {};
}

json::value UI_Photos::setHidden(UI&, const json::value& args) {
  scoped_handler_log log("setHidden");
  std::set<ImageId> ids;
  if (!args["ImageIds"].is_null()) ids = read_ids<ImageId>(args["ImageIds"]);
  if (!args["ImageId"].is_null()) ids.insert(Data::id_from_json<ImageId>(args["ImageId"]));
  const bool hidden = args["Hidden"].get_boolean();
  const std::shared_ptr<dba::db_sqlite> db = UI::library_db();
  // Hidden has been read by now, so even a call without ids needs a valid boolean.
  if (ids.empty()) return {};
  dba::unique_transaction tr(*db);
  Images row(*db);
  row.hidden.set(hidden);
  if (static_cast<std::size_t>(row.update(dba::in_values(row.imageid, ids))) != ids.size())
    throw comm::not_found_error(k_image_not_found);
  tr.commit();
  return {};
}

json::value UI_Photos::queuePhotosForDetection(UI&, const json::value& args) {
  scoped_handler_log log("queuePhotosForDetection");
  const std::set<ImageId> ids = read_ids<ImageId>(args["ImageIds"]);
  const std::shared_ptr<dba::db_sqlite> db = UI::library_db();
  std::vector<ImageId> waiting;
  {
    dba::shared_transaction tr(*db);
    Images images(*db);
    // Unknown, absent and already processed photos drop out silently here, whereas the editing
    // handlers throw for an unknown id.
    const std::uint32_t n = dba::select_set(images.imageid)
                                .select(dba::in_values(images.imageid, ids) && images.present &&
                                        images.processed == Images::not_processed);
    for (std::uint32_t i = 0; i < n; ++i) {
      images.set_row(i);
      waiting.push_back(images.imageid.get());
    }
  }
  for (const ImageId id : waiting) {
    TD_LOG(applog::INFO) << "queuePhotosForDetection: increasing face detection priority for image "
                         << id.value;
    process_now()(id);
  }
  return {};
}

void register_photo_methods(MethodTable& table) {
  using handler = json::value (*)(UI&, const json::value&);
  // The bound function captures h by value, since it is called long after this parameter is gone.
  const auto local = [&](const char* name, handler h) {
    table.bind<LocalUI>(name, [h](LocalUI& ui, const json::value& a) { return h(ui, a); });
  };
  local("setPhotoManipulation", &UI_Photos::setPhotoManipulation);
  local("setPhotoDate", &UI_Photos::setPhotoDate);
  local("editPhotoCaption", &UI_Photos::editPhotoCaption);
  local("setHidden", &UI_Photos::setHidden);
  local("queuePhotosForDetection", &UI_Photos::queuePhotosForDetection);
}

}  // namespace Logic
