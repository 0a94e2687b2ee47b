/*
 * Answers the UI's requests about the mail account and about photos received by mail, and binds
 * the handlers to their method names. The account settings and counters are entries of the user
 * database; everything else works on the open library. Handlers share no state but these two
 * databases. Listing joins the received files to their mails and gives each file an id, which the
 * thumbnail handler takes back. Writes happen in a unique transaction and last only once it is
 * committed.
 */
#include "TDEngine/ui_sharing/ui_email.hpp"

#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "TDEngine/data/config_tables.hpp"
#include "TDEngine/data/image_tables.hpp"
#include "TDEngine/data/parcelyn_tables.hpp"
#include "TDEngine/data/typed_id.hpp"
#include "TDEngine/data/undo_state.hpp"
#include "TDEngine/data/user_db.hpp"
#include "TDEngine/ui_core/ui_handler_log.hpp"
#include "TDEngine/ui_core/ui_ids.hpp"
#include "TDEngine/ui_library/ui_photo_files.hpp"
#include "TDEngine/ui_sharing/ui_peers.hpp"
#include "applog/logger.hpp"
#include "comm/exception.hpp"
#include "dba/aggregate.hpp"
#include "dba/transaction.hpp"
#include "icache/image.hpp"
#include "icache/manipulations.hpp"

namespace Logic {
namespace ui_email {
namespace {

using Data::Lib::ParcelynFiles;

constexpr const char* k_provider = "email/provider";
constexpr const char* k_username = "email/username";
// getConfig and setConfig refuse this key, so a UI reaches it through the two account handlers
// below, and there only when it is local.
constexpr const char* k_password = "email/password";
constexpr const char* k_total_email = "usage/email_total";
constexpr const char* k_total_photos = "usage/email_photos_total";

// The box several mailed photos are shrunk into; a single photo keeps its size.
constexpr int k_mail_box = 640;
// Applies to a single photo too: it keeps its size but is still encoded anew.
constexpr int k_mail_quality = 90;

// The file hashes of the received files that are present images of the library.
std::set<std::string> hashes_in_library(const dba::db_sqlite& db) {
  // The inner query takes the hash of every received file, whatever its state. An image row that
  // is not marked present does not count, so its file goes on being listed as not yet in the
  // library.
  Data::Lib::Images images(db);
  ParcelynFiles files(db);
  return dba::select_distinct_values(
      images.file_hash,
      images.present &&
          dba::in_subquery(images.file_hash,
                           dba::select_set(files.file_hash).sql(dba::sql_boolean::constant(true))));
}

// Stands in for the files of a mail that has none. Its FileId is the bare e-mail id, where a real
// file has the pair of hash and e-mail id.
json::value placeholder_entry(const json::value& email) {
  json::value entry = json::value::make_object();
  entry["FileId"] = email;
  entry["State"] = json::value(std::int64_t{2});
  entry["name"] = json::value("N/A");
  entry["size"] = json::value(std::int64_t{0});
  return entry;
}

}  // namespace
}  // namespace ui_email

json::value UI_Email::emailSetConfig(UI& ui, const json::value& args) {
  TD_LOG(applog::DEBUG) << "Start/End UI::emailSetConfig()";
  const std::shared_ptr<Data::UserDB> users = Data::UserDB::get();
  // One transaction for all the entries, so a failure midway cannot leave a new provider with the
  // old username. An argument left out reads as null and is stored as such over the old value.
  dba::unique_transaction tr(*users);
  Data::User::Config config(*users);
  config.set(ui_email::k_provider, args["Provider"]);
  config.set(ui_email::k_username, args["Username"]);
  // A remote UI never learns the password, so what it sends back cannot replace it.
  if (ui.local) config.set(ui_email::k_password, args["Password"]);
  tr.commit();
  return {};
}

json::object_type UI_Email::emailGetConfig(UI& ui, const json::value&) {
  TD_LOG(applog::DEBUG) << "Start/End UI::emailGetConfig()";
  Data::User::Config config(*Data::UserDB::get());
  json::object_type result;
  result["Provider"] = config.get(ui_email::k_provider);
  result["Username"] = config.get(ui_email::k_username);
  // The member is there for a remote UI as well, holding null, so the reply has the same shape for
  // both.
  result["Password"] = ui.local ? config.get(ui_email::k_password) : json::value();
  return result;
}

json::object_type UI_Email::emailGetSent(UI&, const json::value&) {
  TD_LOG(applog::DEBUG) << "Start/End UI::emailGetSent()";
  Data::User::Config config(*Data::UserDB::get());
  json::object_type result;
  // A counter that was never stored is answered as null, not as 0.
  result["total_email"] = config.get(ui_email::k_total_email);
  result["total_photo"] = config.get(ui_email::k_total_photos);
  return result;
}

json::value UI_Email::emailSendPhotos(UI&, const json::value& args) {
  TD_LOG(applog::DEBUG) << "Start UI::emailSendPhotos()";
  const std::shared_ptr<dba::db_sqlite> db = UI::library_db();
  // Neither is checked, nor used further: nothing is sent.
  [[maybe_unused]] const json::value& recipients = args["Recipients"];
  [[maybe_unused]] const json::value& message = args["Message"];
  std::vector<Data::Lib::ImageId> ids;
  // Every id is converted before the first photo is loaded, so a malformed one fails the call
  // before any image work.
  for (const json::value& element : array_elements(args["ImageIDs"]))
    ids.push_back(json_to_id<Data::Lib::ImageId>(element));

  json::value box = json::value::make_object();
  box["MaxWidth"] = json::value(std::int64_t{ui_email::k_mail_box});
  box["MaxHeight"] = json::value(std::int64_t{ui_email::k_mail_box});
  std::vector<stdx::binary> prepared;
  for (const Data::Lib::ImageId id : ids) {
    Data::Lib::Images images(*db);
    Data::Lib::ImagesFiles files(*db);
    // Reads just the two columns that loadImage needs. No row means an unknown id; an empty image
    // further down means that the row exists but its file could not be loaded.
    if (dba::select_set(images.file_size, images.file_hash).select(images.imageid == id) == 0)
      throw comm::not_found_error("image not found");
    XMPImage photo =
        Data::Lib::Images::loadImage(images.file_hash.get(), files, images.file_size.get(), id);
    if (photo.image.empty()) throw comm::not_found_error("image file not available");
    // The number of ids asked for decides, not the number of different photos: one id keeps its
    // size, while the same id given twice is shrunk both times.
    if (ids.size() > 1) image_transformation::scale_to_fit(photo, box);
    prepared.push_back(Image::SaveJPEGData(photo, ui_email::k_mail_quality));
  }
  prepared.clear();
  // Logged before the throw, since nothing after that runs: even a call whose photos were all
  // prepared ends in an exception.
  TD_LOG(applog::DEBUG) << "End UI::emailSendPhotos()";
  throw_not_implemented();
}

json::value UI_Email::parcelynEmails(UI&, const json::value&) {
  const handler_log log("parcelynEmails");
  const std::shared_ptr<dba::db_sqlite> db = UI::library_db();
  // Held over all the queries below, so the hashes, the files and the mails come from the same
  // state of the library.
  dba::shared_transaction tr(*db);
  const std::set<std::string> in_library = ui_email::hashes_in_library(*db);

  // Filled in a first pass over the links and used up in a second pass over the mails. A file
  // linked to two mails is listed under both.
  std::map<Data::Lib::EmailId, json::value> files_of;
  Data::Lib::ParcelynEmailsFilesWithFiles links(*db);
  links.select(dba::sql_boolean::constant(true));
  for (; links.current_row() < links.row_count(); links.next()) {
    // The sender's metadata is the base of the entry. FileId and State are set afterwards, so
    // members of those names sent by the sender are overwritten.
    json::value entry = links.file_metadata.is_null() ? json::value::make_object()
                                                      : json::value(links.file_metadata.get());
    const Data::Lib::EmailId email = links.emailid.get();
    const std::string& hash = links.file_hash.get();
    json::value id = json::value::make_array();
    id.push_back(json::value(hash));
    id.push_back(Data::id_to_json(email));
    entry["FileId"] = std::move(id);
    const Data::Lib::ParcelynFiles::state_enum state = links.file_state.get();
    // Only state 1 can turn into 0: with its hash in the library 1 becomes 0, without it 1 stays,
    // and 2, 3 or 4 pass unchanged even when the library has the photo.
    entry["State"] = json::value(std::int64_t{
        state == Data::Lib::ParcelynFiles::state_enum(1) && in_library.contains(hash) ? 0 : state});
    // The first file of a mail finds a null here, which has to become an array before anything is
    // appended.
    json::value& list = files_of[email];
    if (list.is_null()) list = json::value::make_array();
    list.push_back(std::move(entry));
  }

  json::value result = json::value::make_array();
  Data::Lib::ParcelynEmails emails(*db);
  emails.select(dba::sql_boolean::constant(true));
  for (; emails.current_row() < emails.row_count(); emails.next()) {
    const Data::Lib::EmailId email = emails.emailid.get();
    json::value entry = json::value::make_object();
    entry["EmailId"] = Data::id_to_json(email);
    entry["Header"] = json::value(emails.header.get());
    // Files is never an empty list: a mail without links gets the one placeholder instead.
    if (auto listed = files_of.find(email); listed != files_of.end()) {
      entry["Files"] = std::move(listed->second);
    } else {
      json::value files = json::value::make_array();
      files.push_back(ui_email::placeholder_entry(entry["EmailId"]));
      entry["Files"] = std::move(files);
    }
    result.push_back(std::move(entry));
  }
  log.end();
  return result;
}

json::value UI_Email::parcelynGetThumbnail(UI&, const json::value& args) {
  const handler_log log("parcelynGetThumbnail");
  const std::shared_ptr<dba::db_sqlite> db = UI::library_db();
  dba::shared_transaction tr(*db);
  // Takes the FileId that parcelynEmails gave out. Only its first element, the hash, is read,
  // because thumbnails are looked up by file and not by mail.
  const json::array_type& id = args["FileId"].get_array();
  // Has to come before id[0], which an empty array does not have.
  if (id.empty()) throw comm::not_found_error("file not found");
  const std::string hash = id[0].get_string().str();
  Data::Lib::ParcelynThumbnails thumbnails(*db);
  if (thumbnails.select(thumbnails.file_hash == hash) == 0)
    throw comm::not_found_error("file not found");
  json::value reply = jpeg_reply(thumbnails.file_thumbnail.get());
  log.end();
  return reply;
}

json::value UI_Email::parcelynDeleteEmails(UI& ui, const json::value& args) {
  const handler_log log("parcelynDeleteEmails");
  // Read before the transaction begins, so a bad id fails without taking the library from others.
  const id_set<Data::Lib::EmailId> emails = read_ids<Data::Lib::EmailId>(args["EmailIds"]);
  const std::shared_ptr<dba::db_sqlite> db = UI::library_db();
  dba::unique_transaction tr(*db);
  // delete_emails fills this record while it deletes. It is turned into the reply only after the
  // commit, so the UI gets no undo record for a deletion that did not last.
  Data::undo_state::record undo(ui.undo_state());
  Data::Lib::ParcelynEmails(*db).delete_emails(undo, emails);
  tr.commit();
  log.end();
  return undo.to_json();
}

// Bound for the base UI, so local and remote conversations reach the same handlers; those that
// must tell them apart test ui.local themselves. The strings are the names callers look up, so
// changing one cuts its callers off.
void register_email_methods(MethodTable& table) {
  table.bind<UI>("emailSetConfig", &UI_Email::emailSetConfig);
  table.bind<UI>("emailGetConfig", &UI_Email::emailGetConfig);
  table.bind<UI>("emailGetSent", &UI_Email::emailGetSent);
  table.bind<UI>("emailSendPhotos", &UI_Email::emailSendPhotos);
  table.bind<UI>("parcelynEmails", &UI_Email::parcelynEmails);
  table.bind<UI>("parcelynGetThumbnail", &UI_Email::parcelynGetThumbnail);
  table.bind<UI>("parcelynDeleteEmails", &UI_Email::parcelynDeleteEmails);
  table.bind<UI>("parcelynAcceptFiles", &UI_Email::parcelynAcceptFiles);
}

}  // namespace Logic
