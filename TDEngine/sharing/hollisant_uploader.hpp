// Logic::HollisantUploader: photo-set uploads to the sharing service, as the UI's
// "hollisantUpload" / "hollisantSave" / "hollisantCancel" and the registration session's
// invitations need them.  create() hands out the uploader the engine installed with
// set_factory (the real one, hollisant_set_uploader.hpp, at start-up); without one it hands out
// this stand-in, which sends nothing: invitations answer null ("send the photos the standard
// way") and uploads fail as if the service were unreachable.
//
// Thread-safety: create and set_factory may run on any thread; an uploader serves one caller
// and one operation.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string>

#include "TDEngine/data/typed_id.hpp"
#include "json/value.hpp"

namespace Logic {

class HollisantUploader {
 public:
  using pointer = std::shared_ptr<HollisantUploader>;
  using image_set = std::set<Data::Lib::ImageId>;

  // A fresh uploader for one operation.
  static pointer create();
  // The maker of the uploaders create returns; an empty function restores the stand-in.
  static void set_factory(std::function<pointer()> factory);

  virtual ~HollisantUploader() = default;
  // Has the service carry an invitation to `email` with the photos `images` (may be empty):
  // null when the photos are to go inline, else {"hash": invite hash, "photos_uploaded"}.
  // Raises comm::exception when the service cannot take it.  Blocks until done.
  virtual json::value send_invite(const image_set& images, const std::string& email);
  // Uploads `images` as a public set, reporting progress as call status of the UI call on this
  // thread: {"hash", "link"} (both "" for an empty set).  Raises comm::exception.
  virtual json::value upload(const image_set& images);
  // Confirms or withdraws an uploaded set on the service.  Raise comm::exception.
  virtual void commit_upload(const std::string& hash);
  virtual void rollback_upload(const std::string& hash);

  // The comm::connection_failure text of an upload engine out of reach.
  static constexpr const char* no_connection =
      "hollisant: Cannot establish connection at this time";
};

}  // namespace Logic
