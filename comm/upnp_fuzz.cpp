// Fuzz target of what the UPnP port mapping reads from the network: SSDP answer headers, SOAP
// replies and URLs in device descriptions.  Malformed input gives nulls or std::exception
// subclasses; nothing else may happen.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "comm/upnp_port_mapping.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    (void)comm::upnp_internal::parse_headers(text);
  } catch (const std::exception&) {
  }
  for (const char* action : {"GetExternalIPAddress", "AddPortMapping",
                             "GetSpecificPortMappingEntry"}) {
    try {
      (void)comm::upnp_internal::parse_soap_reply(action, text);
    } catch (const std::exception&) {
    }
  }
  try {
    (void)comm::upnp_internal::resolve_url(text, "", "", "http://192.168.1.1:5000/root.xml");
  } catch (const std::exception&) {
  }
  return 0;
}
