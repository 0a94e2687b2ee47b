// The UPnP port mapping and the HTTP client as the application object stops them.
#pragma once

#include "TDEngine/base/services.hpp"

namespace Logic {

class CommHttpService : public HttpService {
 public:
  // Stops the UPnP engine: its mappings' deletions are queued on the HTTP client, which must
  // therefore still run.
  void stop_port_mapping() override;
  // Stops the HTTP client, after it has had a short while to send what is queued.
  void stop_http_client() override;
};

}  // namespace Logic
