// "vantlersPushPhotos": photos, with their captions, dates, edits and named faces, sent to
// contacts as one mail through the mail service's engine.
//
// What the service gets: each photo encrypted under its own digest (the peer fragment form),
// announced by "fileSend" and, when the service wants the bytes, sent in 16 KiB blocks; then one
// "emailSend" per recipient with the file entries.  The entries' metadata is encrypted under a
// message key made for this push, and each recipient's copy carries that key encrypted under
// the MD5 of the contact's link id: what the receiving engine (peer_monitor_parcelyn.cpp) reads.
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "TDEngine/base/config_keys.hpp"
#include "TDEngine/data/album_tables.hpp"
#include "TDEngine/data/config_tables.hpp"
#include "TDEngine/data/face_tables.hpp"
#include "TDEngine/data/group_tables.hpp"
#include "TDEngine/data/image_tables.hpp"
#include "TDEngine/data/media/image_fragments.hpp"
#include "TDEngine/data/user_db.hpp"
#include "TDEngine/data/user_tables.hpp"
#include "TDEngine/peers/parcelyn_keys.hpp"
#include "TDEngine/peers/peer_manager.hpp"
#include "TDEngine/peers/peer_monitor.hpp"
#include "TDEngine/peers/peer_rows.hpp"
#include "TDEngine/ui_core/ui_handler_log.hpp"
#include "TDEngine/ui_core/ui_ids.hpp"
#include "TDEngine/ui_core/ui_rows.hpp"
#include "TDEngine/ui_sharing/ui_upload_service.hpp"
#include "TDEngine/ui_sharing/ui_vantlers.hpp"
#include "comm/crypto.hpp"
#include "comm/exception.hpp"
#include "comm/state.hpp"
#include "dba/expression.hpp"
#include "dba/time_text.hpp"
#include "dba/transaction.hpp"
#include "json/whole_value.hpp"

namespace Logic {
namespace vantler_push {

using Data::Lib::ImageId;
using Data::Lib::PersonId;

constexpr std::int64_t block_size = 16384;

std::mutex engine_mutex;
std::string engine_override;

std::string service_engine() {
  std::lock_guard lock(engine_mutex);
  return engine_override.empty() ? PeerMonitorOptions::default_parcelyn_engine() : engine_override;
}

// The sender's address or account as stored; std::runtime_error `unknown` when it is not a
// non-empty string.
std::string sender_setting(Data::User::Config& config, const char* key, const char* unknown) {
  const json::value value = config.get(key);
  if (!value.is_string() || value.get_string().view().empty()) throw std::runtime_error(unknown);
  return value.get_string().str();
}

struct sender {
  std::string email;
  std::string account;
};

// The settings, and recipient key -> link id of the active contacts among `ids`;
// comm::not_found_error when one of them is not such a contact.
std::map<std::string, std::string> recipients(const id_set<Data::User::PeerId>& ids, sender& from) {
  const std::shared_ptr<Data::UserDB> db = Data::UserDB::get();
  dba::shared_transaction tr(*db);
  Data::User::Config config(*db);
  from.email = sender_setting(config, config_keys::k_email, "from email address unknown");
  from.account = sender_setting(config, config_keys::k_account_id, "from account unknown");
  std::map<std::string, std::string> out;
  if (ids.empty()) return out;
  Data::User::Peers peers(*db);
  const std::uint32_t n = dba::select_set(peers.account_id, peers.link_id)
                              .select(dba::in_values(peers.peerid, ids) &&
                                      peers.peer_state == peer_rows::state_of(peer_rows::ACTIVE));
  for (std::uint32_t i = 0; i < n; ++i) {
    peers.set_row(i);
    out[Data::User::at_wrapped_sha1_hex(std::string(peers.account_id.get()))] =
        std::string(peers.link_id.get());
  }
  if (out.size() < ids.size()) throw comm::not_found_error("peer not found");
  return out;
}

json::value pair(const json::value& a, const json::value& b) {
  return json::value(json::array_type{a, b});
}
json::value real(float v) { return json::value(static_cast<double>(v)); }
json::value integer(std::int32_t v) { return json::value(static_cast<std::int64_t>(v)); }

// The face's person object with its geometry: both eyes, else the box, else the tag point.
json::value face_entry(json::value person, const Data::Lib::Faces& f) {
  const auto known = [](const auto&... columns) { return (!columns.is_null() && ...); };
  if (known(f.left_eye_x, f.left_eye_y, f.right_eye_x, f.right_eye_y)) {
    person["eye_left"] = pair(real(f.left_eye_x.get()), real(f.left_eye_y.get()));
    person["eye_right"] = pair(real(f.right_eye_x.get()), real(f.right_eye_y.get()));
  } else if (known(f.bbox_x, f.bbox_y, f.bbox_w, f.bbox_h)) {
    person["point"] = pair(integer(f.bbox_x.get()), integer(f.bbox_y.get()));
    person["size"] = pair(integer(f.bbox_w.get()), integer(f.bbox_h.get()));
    person["angle"] = f.bbox_rotate.is_null() ? json::value(0.0) : real(f.bbox_rotate.get());
  } else if (known(f.tag_x, f.tag_y)) {
    person["point"] = pair(integer(f.tag_x.get()), integer(f.tag_y.get()));
  }
  return person;
}

// person -> {"name": [first, last], "ids": [external ids] when it has any}, of the persons of
// the faces `named` (a subquery of person ids) selects.
std::map<PersonId, json::value> person_objects(const dba::db_sqlite& db,
                                               const dba::sql_query& named) {
  std::map<PersonId, json::array_type> external_ids;
  Data::Lib::ExternalPersons external(db);
  std::uint32_t n = dba::select_set(external.personid, external.externalid)
                        .select(dba::in_subquery(external.personid, named));
  for (std::uint32_t i = 0; i < n; ++i) {
    external.set_row(i);
    external_ids[external.personid.get()].push_back(json::value(external.externalid.get()));
  }
  std::map<PersonId, json::value> out;
  Data::Lib::Persons persons(db);
  n = dba::select_set(persons.personid, persons.first_name, persons.last_name)
          .select(dba::in_subquery(persons.personid, named));
  for (std::uint32_t i = 0; i < n; ++i) {
    persons.set_row(i);
    json::value person = json::value::make_object();
    person["name"] = pair(column_to_json<std::string>(persons.first_name),
                          column_to_json<std::string>(persons.last_name));
    const auto ids = external_ids.find(persons.personid.get());
    if (ids != external_ids.end()) person["ids"] = json::value(ids->second);
    out.emplace(persons.personid.get(), std::move(person));
  }
  return out;
}

struct photo {
  ImageId id;
  std::int64_t size;
  json::value meta;
};

// The present photos the arguments choose, in id order, each with its meta object.
std::vector<photo> pushed_photos(const json::value& args) {
  const std::shared_ptr<dba::db_sqlite> db = UI::library_db();
  dba::shared_transaction tr(*db);
  Data::Lib::Images chosen(*db);
  const dba::sql_query chosen_ids =
      dba::select_set(chosen.imageid).sql(chosen_photos_condition(chosen, args));

  Data::Lib::Faces faces(*db);
  const dba::sql_boolean named_faces =
      dba::is_not_null(faces.personid) && dba::in_subquery(faces.imageid, chosen_ids);
  const std::map<PersonId, json::value> persons =
      person_objects(*db, dba::select_set(faces.personid).sql(named_faces));
  std::map<ImageId, json::array_type> faces_of;
  std::uint32_t n =
      dba::select_set(faces.imageid, faces.personid, faces.left_eye_x, faces.left_eye_y,
                      faces.right_eye_x, faces.right_eye_y, faces.bbox_x, faces.bbox_y,
                      faces.bbox_w, faces.bbox_h, faces.bbox_rotate, faces.tag_x, faces.tag_y)
          .select(named_faces, dba::sql_boolean::constant(true),
                  dba::order_by(faces.faceid, dba::ascending));
  for (std::uint32_t i = 0; i < n; ++i) {
    faces.set_row(i);
    // A face whose person is gone carries nobody to name.
    const auto person = persons.find(faces.personid.get());
    if (person != persons.end())
      faces_of[faces.imageid.get()].push_back(face_entry(person->second, faces));
  }

  Data::Lib::Images images(*db);
  n = dba::select_set(images.imageid, images.file_size, images.file_hash, images.caption,
                      images.image_date, images.image_date_precision, images.manipulations)
          .select(dba::in_subquery(images.imageid, chosen_ids) && images.present,
                  dba::sql_boolean::constant(true), dba::order_by(images.imageid, dba::ascending));
  if (n == 0) throw comm::not_found_error("images not found");
  std::vector<photo> out;
  out.reserve(n);
  const std::int64_t largest = PeerMonitorOptions::parcelyn_settings{}.max_file_size;
  for (std::uint32_t i = 0; i < n; ++i) {
    images.set_row(i);
    const std::int64_t size = images.file_size.get();
    // The receiving engine refuses such files: fail before anything is sent.
    if (size > largest) throw std::runtime_error("image too large");
    json::value meta = json::value::make_object();
    meta["hash"] = json::value(std::string(images.file_hash.get()));
    meta["size"] = json::value(size);
    meta["date"] = json::value(dba::iso_basic_text(images.image_date.get()));
    meta["date_precision"] =
        json::value(static_cast<std::int64_t>(images.image_date_precision.get()));
    meta["caption"] = column_to_json<std::string>(images.caption);
    if (!images.manipulations.is_null())
      meta["manipulations"] = json::value(images.manipulations.get());
    const auto found = faces_of.find(images.imageid.get());
    if (found != faces_of.end()) meta["faces"] = json::value(std::move(found->second));
    out.push_back({images.imageid.get(), size, std::move(meta)});
  }
  return out;
}

// The photo's file read and encrypted whole ("ciphertext", "cipherhash"), under a library
// level of its own: none is held while the service is talked to.
json::value encrypted_file(ImageId id) {
  const std::shared_ptr<dba::db_sqlite> db = UI::library_db();
  dba::shared_transaction tr(*db);
  Data::Lib::Images row(*db);
  if (dba::select_set(row.imageid, row.file_hash, row.file_size).select(row.imageid == id) == 0)
    throw std::runtime_error("image file not available");
  row.set_row(0);
  return Data::Lib::fragment_file_for_peer(row);
}

// The call's status {"action": "PushPhotos", ...}.  While photos go, "complete" follows the
// bytes D handed over out of the photos' total T: (D - 1) * B / T + 1 for B blocks of T, and
// only upwards.  With T = 0 it stays where the step put it.
class progress {
 public:
  progress(std::int64_t recipients, std::int64_t bytes)
      : bytes_(bytes), blocks_((bytes + block_size - 1) / block_size) {
    status_["action"] = json::value("PushPhotos");
    status_["total"] = json::value(recipients + blocks_ + 1);
  }
  std::int64_t total() const { return status_["total"].get_integer(); }
  std::int64_t complete() const { return status_["complete"].get_integer(); }

  void step(std::int64_t complete, const char* name, std::int64_t id, bool report = true) {
    status_["complete"] = json::value(complete);
    status_["step"] = json::value(name);
    status_["localizationId"] = json::value(id);
    if (report) this->report();
  }
  void report() const { comm::send_call_status(status_); }

  // `delta` bytes more (or fewer) handed over.
  void handed_over(std::int64_t delta) {
    sent_ += delta;
    if (bytes_ == 0) return;
    const auto c =
        static_cast<std::int64_t>(static_cast<__int128>(sent_ - 1) * blocks_ / bytes_ + 1);
    if (c > complete()) {
      status_["complete"] = json::value(c);
      report();
    }
  }

 private:
  const std::int64_t bytes_;
  const std::int64_t blocks_;
  std::int64_t sent_ = 0;
  json::value status_ = json::value::make_object();
};

// Sends one photo's ciphertext unless the service has it; returns its file entry.
json::value send_photo(PeerConnection& service, const photo& p, const stdx::binary& message_key,
                       progress& shown) {
  const json::value file = encrypted_file(p.id);
  const stdx::binary ciphertext = file["ciphertext"].as_binary();
  const auto length = static_cast<std::int64_t>(ciphertext.size());
  json::value announce = json::value::make_object();
  announce["hash"] = file["cipherhash"];
  announce["size"] = json::value(length);
  const json::value handle = service.call_and_wait("fileSend", announce);

  json::value entry = json::value::make_object();
  entry["hash"] = file["cipherhash"];
  entry["size"] = json::value(length);
  entry["meta"] = json::value(parcelyn::encrypt_fragment(message_key, json::encode_amf3(p.meta)));

  if (handle.is_null()) {
    shown.handed_over(p.size);
    return entry;
  }
  shown.handed_over(p.size - length);
  for (std::int64_t offset = 0; offset < length; offset += block_size) {
    const std::int64_t n = std::min(block_size, length - offset);
    json::value block = json::value::make_object();
    block["handle"] = handle;
    block["data"] = json::value(
        stdx::binary(ciphertext, static_cast<std::size_t>(offset), static_cast<std::size_t>(n)));
    block["final"] = json::value(offset + block_size >= length);
    service.call_and_wait("fileSendBlock", block);
    shown.handed_over(n);
  }
  return entry;
}

}  // namespace vantler_push

void UI_Vantlers::set_push_engine(std::string engine_id) {
  std::lock_guard lock(vantler_push::engine_mutex);
  vantler_push::engine_override = std::move(engine_id);
}

json::value UI_Vantlers::vantlersPushPhotos(UI&, const json::value& args) {
  using namespace vantler_push;
  const handler_log log("vantlersPushPhotos");
  const id_set<Data::User::PeerId> ids = read_ids<Data::User::PeerId>(args["PeerIds"]);
  const json::value& subject_arg = args["Subject"];
  const std::string subject = subject_arg.is_string() ? subject_arg.get_string().str() : "";

  sender from;
  const std::map<std::string, std::string> to = recipients(ids, from);
  if (to.empty()) {
    log.end("empty");
    return json::value();
  }
  const stdx::binary message_key = comm::random_bytes(16);
  const std::vector<photo> photos = pushed_photos(args);
  std::int64_t bytes = 0;
  for (const photo& p : photos) bytes += p.size;

  progress shown(static_cast<std::int64_t>(to.size()), bytes);
  shown.step(0, "connecting to server", 120);
  const PeerConnection::connection_pair service =
      PeerManager::instance()->get_connection(service_engine());
  if (!service.first) throw comm::connection_failure("failed to connect to server");

  shown.step(1, "sending photos", 121);
  json::array_type files;
  files.reserve(photos.size());
  for (const photo& p : photos) files.push_back(send_photo(*service.first, p, message_key, shown));

  shown.step(shown.total() - static_cast<std::int64_t>(to.size()), "sending message", 122, false);
  json::value message = json::value::make_object();
  message["from"] = json::value(from.email);
  message["from_account"] = json::value(from.account);
  message["subject"] = json::value(subject);
  message["files"] = json::value(std::move(files));
  for (const auto& [key, link_id] : to) {
    shown.report();
    shown.step(shown.complete() + 1, "sending message", 122, false);
    message["meta_link"] =
        json::value(parcelyn::encrypt_fragment(parcelyn::md5_binary(link_id), message_key));
    message["to"] = json::value(json::array_type{json::value(key)});
    service.first->call_and_wait("emailSend", message);
  }
  shown.step(shown.total(), "complete", 123);
  log.end();
  return json::value();
}

}  // namespace Logic
