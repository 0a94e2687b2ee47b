// Logic::HollisantUploader: what the registration session needs of the sharing service's
// uploader.  The service's own conversation is not built yet: until it is installed with
// set_factory, an uploader sends nothing and answers null ("send the photos the standard
// way").
//
// Thread-safety: create and set_factory may run on any thread; an uploader serves one caller.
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

  // A fresh uploader for one operation.
  static pointer create();
  // The maker of the uploaders create returns; an empty function restores the stand-in.
  static void set_factory(std::function<pointer()> factory);

  virtual ~HollisantUploader() = default;
  // Has the service carry an invitation to `email` with the photos `images` (may be empty):
  // null when the photos are to go inline, else the service's description of the uploaded set.
  // Raises comm::exception when the service cannot take it.  Blocks until done.
  virtual json::value send_invite(const std::set<Data::Lib::ImageId>& images,
                                  const std::string& email);
};

}  // namespace Logic
