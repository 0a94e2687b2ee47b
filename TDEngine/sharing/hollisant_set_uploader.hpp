// Logic::HollisantSetUploader: the real HollisantUploader.  It reaches the sharing service's
// upload engine as a peer engine (by a built-in engine id, through the peer manager) and talks
// to it with synchronous calls:
//
//   "startSetUpload" {"is_secure", "eid", "uname"}      -> {"success", "hash"}
//   "uploadPhoto"    {"hash", "ext", "content", "thumbnail", "caption", "width", "height",
//                     "album", "tags"}, once per photo  -> {"success", "hash" (the set's)}
//   "sendInvite"     {"email", "set_hash"}              -> {"success", "set_hash", "inv_hash"}
//   "commitUpload" / "rollbackUpload" {"hash"}            (reply not read)
//
// Photos go one at a time, in id order, each as the library's 640 x 480 derived JPEG and its
// stored thumbnail; the next packet is built only after the previous reply was checked.  Sets
// uploaded in this process are remembered by their exact id set (public and invitation sets
// apart), so a set goes up once; a withdrawn set is forgotten first.  Invitations to one
// address go through the service five times per process, later ones return null.
//
// Thread-safety: an instance serves one operation at a time (its mutex is held for the whole
// of it; a second one, from any thread, fails "hollisant: Already active" at once).  The
// process-wide memory has one mutex, held only while a map is read or written.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "TDEngine/sharing/hollisant_uploader.hpp"
#include "TDEngine/peers/peer_connection.hpp"
#include "json/value.hpp"

namespace Logic {

struct HollisantSettings {
  // The upload engine's id and the start of a set's public link (the hash follows it); build
  // settings, as the service CA.
  std::string engine_id = default_engine_id();
  std::string link_prefix = default_link_prefix();
  // The blocking connection to an engine; empty: the process-wide peer manager's.
  std::function<PeerConnection::connection_pair(const std::string& engine)> connect;

  static std::string default_engine_id();
  static std::string default_link_prefix();
};

class HollisantSetUploader final : public HollisantUploader {
  struct passkey {};

 public:
  struct deleter {
    void operator()(HollisantSetUploader* uploader) const { delete uploader; }
  };

  static pointer create(HollisantSettings settings = {});
  // What HollisantUploader::set_factory takes: every uploader made with `settings`.
  static std::function<pointer()> factory(HollisantSettings settings = {});

  HollisantSetUploader(passkey, HollisantSettings settings);
  HollisantSetUploader(const HollisantSetUploader&) = delete;
  HollisantSetUploader& operator=(const HollisantSetUploader&) = delete;

  json::value send_invite(const image_set& images, const std::string& email) override;
  json::value upload(const image_set& images) override;
  void commit_upload(const std::string& hash) override;
  void rollback_upload(const std::string& hash) override;

  // --- the packets and reply checks of one exchange (public for the tests) -----------------

  // Starts an exchange over `images` (as upload and send_invite do).
  void begin(const image_set& images, std::string email = {});
  json::value make_set_info_packet(bool is_secure) const;
  void read_set_info_reply(const json::value& reply);
  // The packet of the photo at `current`, null at the end; `current` stays.
  json::value next_photo_packet() const;
  void read_photo_reply(const json::value& reply);
  json::value make_invite_packet() const;
  void read_invite_reply(const json::value& reply);
  const std::string& set_hash() const { return set_hash_; }
  const std::string& invite_hash() const { return invite_hash_; }
  // The photo at `current`; empty at the end.
  std::optional<Data::Lib::ImageId> current() const;

  // One tag of "tags" from a face's geometry (the library's face geometry object): null when
  // the face has neither a tag point nor both top corners.  "name" is left to the caller.
  static json::value tag_object(const json::value& geometry);
  // The size an upload reports: the edited size when edits and the stored size are known,
  // else the stored size (null members where unknown).
  static std::pair<json::value, json::value> reported_size(const json::value& manipulations,
                                                           std::optional<int> width,
                                                           std::optional<int> height);

  // Tests: forgets the sets uploaded and the invitations counted in this process.
  static void forget_process_state();

 private:
  friend struct deleter;
  ~HollisantSetUploader();

  class operation;
  PeerConnection::connection_pair connect() const;
  // The calls of one set: "startSetUpload" and one "uploadPhoto" per photo.
  void upload_photos(PeerConnection& connection, bool is_secure, json::value& progress);
  // upload_photos unless this process uploaded the same ids before (public and secure sets
  // apart): then their remembered hash.  A set is remembered once all of it went up.
  void upload_once(PeerConnection& connection, bool is_secure, json::value& progress);
  // The ids of `images` the open library holds (comm::handle_error when none is open).
  static image_set existing_images(const image_set& images);
  void withdraw_or_commit(const char* method, const std::string& hash);

  const HollisantSettings settings_;
  std::string email_;
  image_set images_;
  image_set::const_iterator current_;
  std::string set_hash_;
  std::string invite_hash_;
  std::atomic<bool> busy_{false};
  std::mutex mutex_;
};

}  // namespace Logic
