/*
 * Both steps go straight to comm's stop_instance() calls; this class holds no state.
 */
#include "TDEngine/app/http_service.hpp"

#include "comm/http_client.hpp"
#include "comm/upnp_port_mapping.hpp"

namespace Logic {

void CommHttpService::stop_port_mapping() { comm::upnp_internal::stop_instance(); }

void CommHttpService::stop_http_client() { comm::http_client::stop_instance(); }

}  // namespace Logic
