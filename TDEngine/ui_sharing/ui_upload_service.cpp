/*
 * Turns the UI's arguments into one SQL condition over the images table, runs it to a set of
 * distinct image ids and passes that set to an uploader. The condition builder is shared with the
 * photo push, which embeds the same expression in its own queries. Confirming and withdrawing read
 * no photos: they pass the caller's hash to a fresh uploader, so that hash is all that links them
 * to the earlier upload.
 */
#include "TDEngine/ui_sharing/ui_upload_service.hpp"

#include "TDEngine/data/album_tables.hpp"
#include "TDEngine/data/image_tables.hpp"
#include "TDEngine/sharing/hollisant_uploader.hpp"
#include "TDEngine/ui_core/method_table.hpp"
#include "TDEngine/ui_core/ui_handler_log.hpp"
#include "TDEngine/ui_core/ui_ids.hpp"
#include "TDEngine/ui_core/ui_methods.hpp"
#include "TDEngine/ui_core/ui_query.hpp"
#include "dba/aggregate.hpp"
#include "dba/transaction.hpp"

namespace Logic {

namespace {

using Data::Lib::AlbumId;
using Data::Lib::ImageId;

// The present photos the arguments choose.
HollisantUploader::image_set chosen_photos(const json::value& args) {
  const std::shared_ptr<dba::db_sqlite> db = UI::library_db();
  dba::shared_transaction tr(*db);
  Data::Lib::Images photos(*db);
  // The shared condition does not test presence, so each caller adds it; here the test applies to
  // the whole OR chain, however a photo was chosen.
  return dba::select_distinct_ids(photos.imageid,
                                  chosen_photos_condition(photos, args) && photos.present);
}

// A value that is not a string becomes an empty string instead of raising an error, and the
// uploader is still called with it.
std::string hash_argument(const json::value& args) {
  const json::value& hash = args["hash"];
  return hash.is_string() ? hash.get_string().str() : std::string();
}

}  // namespace

dba::sql_boolean chosen_photos_condition(Data::Lib::Images& photos, const json::value& args) {
  const json::value& query = args["Query"];
  const id_set<ImageId> images = ids_or_none<ImageId>(args["ImageIds"]);
  const id_set<AlbumId> albums = ids_or_none<AlbumId>(args["AlbumIds"]);
  // FALSE is the neutral start for the ORs below: ImageIds [4, 9] with AlbumIds [2] gives FALSE OR
  // imageid in (4, 9) OR imageid in (thumbid of album 2).
  dba::sql_boolean chosen = dba::sql_boolean::constant(false);
  if (!query.is_null())
    chosen = image_query<Data::Lib::Images>(photos, query.get_array()).condition();
  if (!images.empty()) chosen = chosen || dba::in_values(photos.imageid, images);
  if (!albums.empty()) {
    Data::Lib::Albums covers(photos.database());
    // Only composed here; the subquery runs as part of the caller's select.
    chosen =
        chosen || dba::in_subquery(
                      photos.imageid,
                      dba::select_set(covers.thumbid).sql(dba::in_values(covers.albumid, albums)));
  }
  return chosen;
}

json::value UI_UploadService::hollisantUpload(LocalUI&, const json::value& args) {
  handler_log log("hollisantUpload");
  const HollisantUploader::image_set photos = chosen_photos(args);
  json::value result = HollisantUploader::create()->upload(photos);
  // Reached only when the upload returns; an exception leaves the handler without it.
  log.end();
  return result;
}

json::value UI_UploadService::hollisantSave(LocalUI&, const json::value& args) {
  handler_log log("hollisantSave");
  HollisantUploader::create()->commit_upload(hash_argument(args));
  log.end();
  return json::value();
}

json::value UI_UploadService::hollisantCancel(LocalUI&, const json::value& args) {
  handler_log log("hollisantCancel");
  HollisantUploader::create()->rollback_upload(hash_argument(args));
  log.end();
  return json::value();
}

void register_upload_service_methods(MethodTable& table) {
  table.bind<LocalUI>("hollisantUpload", &UI_UploadService::hollisantUpload);
  table.bind<LocalUI>("hollisantSave", &UI_UploadService::hollisantSave);
  table.bind<LocalUI>("hollisantCancel", &UI_UploadService::hollisantCancel);
}

}  // namespace Logic
