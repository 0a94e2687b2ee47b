/*
 * Checks the engine's text functions on literal strings, with no router or network. Tables cover
 * header parsing, URL joining and the choice of a service; the XML tests go through the same
 * public parse functions and also look at the limits and the ERROR lines they log. The service
 * tests build a description from small XML helpers, parse it and hand the resulting map to
 * choose_service, so they cover both steps together.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "comm/test_log.hpp"
#include "comm/upnp_port_mapping.hpp"

namespace comm {
namespace {

// The marker tells a missing or non-string member from one that is present and empty, which some
// rows depend on.
std::string member(const json::value& o, const char* k) {
  const json::value& m = o.member_or_null(k);
  return m.is_string() ? m.get_string().str() : "<absent>";
}

// The rows cover a missing space after the colon, a value with a colon of its own, a repeated
// name, leading blank lines, an empty value and a status line. Expected names are in upper case
// because the parser folds them.
TEST(UpnpHeaders, ParseHeadersTable) {
  struct row {
    const char* text;
    const char* name;
    const char* value;
  } rows[] = {
      {"HTTP/1.1 200 OK\r\nlocation: http://10.0.0.1:5000/d.xml\r\n\r\n", "LOCATION",
       "http://10.0.0.1:5000/d.xml"},
      {"HTTP/1.1 200 OK\r\nLocation:http://a/b\r\n", "LOCATION", "http://a/b"},
      {"st:  upnp:rootdevice  \r\n\r\n\r\n", "ST", "upnp:rootdevice"},
      {"ST: a\r\nST: b\r\n", "ST", "b"},
      {"\r\n\r\nX-Y : z\n", "X-Y", "z"},
      {"EXT:\r\n", "EXT", "<absent>"},
      {"HTTP/1.1 200 OK\r\n", "HTTP/1.1 200 OK", "<absent>"},
  };
  for (const row& r : rows) {
    EXPECT_EQ(member(upnp_internal::parse_headers(r.text), r.name), r.value) << r.text;
  }
  EXPECT_EQ(upnp_internal::parse_headers("HTTP/1.1 200 OK\r\n\r\n").get_object().size(), 0u);
}

TEST(UpnpUrls, ResolveTable) {
  const std::string loc = "http://10.0.0.1:5000/root/desc.xml";
  struct row {
    const char* u;
    const char* service_base;
    const char* url_base;
    const char* expected;
  } rows[] = {
      {"http://10.0.0.1/ctl", "", "", "http://10.0.0.1/ctl"},
      {"ctl", "http://10.0.0.1/base", "", "http://10.0.0.1/basectl"},
      {"/ctl", "http://10.0.0.1/base/", "", "http://10.0.0.1/base/ctl"},
      {"/ctl", "", "http://10.0.0.1/ub/", "http://10.0.0.1/ub/ctl"},
      {"ctl", "", "", "http://10.0.0.1:5000/root/ctl"},
      {"HTTP://10.0.0.1/ctl", "", "", "http://10.0.0.1:5000/root/HTTP://10.0.0.1/ctl"},
      {"", "", "", ""},
  };
  for (const row& r : rows) {
    EXPECT_EQ(upnp_internal::resolve_url(r.u, r.service_base, r.url_base, loc), r.expected) << r.u;
  }
  // A location without a slash serves as the base in full.
  EXPECT_EQ(upnp_internal::resolve_url("c", "", "", "nolash"), "nolashc");
}

// Arguments are pasted in unescaped, so they must already be valid XML text.
std::string service_xml(const std::string& type, const std::string& scpd,
                        const std::string& control) {
  return "<service><serviceType>" + type + "</serviceType><SCPDURL>" + scpd +
         "</SCPDURL><controlURL>" + control + "</controlURL></service>";
}
// Puts the services inside a nested device: the parser goes by element name and finds them at any
// depth.
std::string device_xml(const std::string& services) {
  return "<?xml version=\"1.0\"?>\n<root><device><deviceList><device><serviceList>" + services +
         "</serviceList></device></deviceList></device></root>";
}

// The first row lists the PPP service first and still expects the IP one, so preference beats
// document order. The second offers only a type that is not accepted. In the third an empty
// SCPDURL rules out the IP service and the PPP one is taken.
TEST(UpnpServices, ChoiceTable) {
  const std::string loc = "http://10.0.0.1:5000/desc.xml";
  const std::string ip1 = "urn:schemas-upnp-org:service:WANIPConnection:1";
  const std::string ip2 = "urn:schemas-upnp-org:service:WANIPConnection:2";
  const std::string ppp = "urn:schemas-upnp-org:service:WANPPPConnection:1";
  struct row {
    std::string services;
    std::string type;  // empty: none chosen
    std::string control;
  } rows[] = {
      {service_xml(ppp, "/p.xml", "/pc") + service_xml(ip1, "/i.xml", "/ic"), ip1,
       "http://10.0.0.1:5000/ic"},
      {service_xml(ip2, "/i.xml", "/ic"), "", ""},
      {service_xml(ip1, "", "/ic") + service_xml(ppp, "/p.xml", "/pc"), ppp,
       "http://10.0.0.1:5000/pc"},
      {service_xml(ip1, "/i.xml", "http://10.9.9.9/ic"), "", ""},  // foreign control host
  };
  for (const row& r : rows) {
    std::map<std::string, json::value> services;
    std::string url_base;
    ASSERT_TRUE(
        upnp_internal::parse_device_description(device_xml(r.services), services, url_base));
    const auto c = upnp_internal::choose_service(services, url_base, loc);
    // No choice is written as empty strings, so one comparison serves both outcomes.
    EXPECT_EQ(c ? c->service_type : "", r.type) << r.services;
    EXPECT_EQ(c ? c->control_url : "", r.control) << r.services;
  }
}

TEST(UpnpServices, UrlBaseAndDeepOrHugeXml) {
  std::map<std::string, json::value> services;
  std::string url_base;
  ASSERT_TRUE(upnp_internal::parse_device_description(
      "<root><URLBase> http://10.0.0.1:80/b </URLBase><device><serviceList>" +
          service_xml("urn:schemas-upnp-org:service:WANIPConnection:1", "s.xml", "c") +
          "</serviceList></device></root>",
      services, url_base));
  // The spaces around the element's text are trimmed.
  EXPECT_EQ(url_base, "http://10.0.0.1:80/b");
  const auto c = upnp_internal::choose_service(services, url_base, "http://10.0.0.1/x.xml");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->control_url, "http://10.0.0.1:80/bc");

  // Started after the valid parse, so the count at the end covers just the three failures below.
  testing::log_capture log;
  std::string deep;
  // One element more than the depth limit of 64, so the parse stops before it reaches the service.
  for (int i = 0; i < 65; ++i) deep += "<a>";
  deep += "<service><serviceType>t</serviceType></service>";
  for (int i = 0; i < 65; ++i) deep += "</a>";
  EXPECT_FALSE(upnp_internal::parse_device_description(deep, services, url_base));
  // The spaces alone fill the limit of 262144 bytes, and the tags around them push the body over
  // it.
  EXPECT_FALSE(upnp_internal::parse_device_description(device_xml(std::string(256 * 1024, ' ')),
                                                       services, url_base));
  // The end tag does not match the open <a>, which is an error from expat itself.
  EXPECT_FALSE(upnp_internal::parse_device_description("<root><a></root>", services, url_base));
  EXPECT_EQ(log.messages(applog::ERROR).size(), 3u);
}

// Compares the exact bytes, line ends included. The arguments are set in another order than they
// are expected: the object yields them sorted by name.
TEST(UpnpSoap, EnvelopeBytes) {
  json::value args = json::value::make_object();
  args["NewRemoteHost"] = "";
  args["NewExternalPort"] = json::value(std::int64_t(7000));
  args["NewProtocol"] = "TCP&<\"'>";
  EXPECT_EQ(upnp_internal::make_envelope("DeletePortMapping", args,
                                         "urn:schemas-upnp-org:service:WANIPConnection:1"),
            "<?xml version=\"1.0\"?>\r\n"
            "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\r\n"
            "<s:Body>\r\n"
            "<u:DeletePortMapping xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">\r\n"
            "<NewExternalPort>7000</NewExternalPort>\r\n"
            "<NewProtocol>TCP&amp;&lt;&quot;&#39;&gt;</NewProtocol>\r\n"
            "<NewRemoteHost></NewRemoteHost>\r\n"
            "</u:DeletePortMapping>\r\n"
            "</s:Body>\r\n"
            "</s:Envelope>\r\n");
  // Without arguments the action element is still written as a pair of tags with only a line end
  // between them.
  const std::string empty =
      upnp_internal::make_envelope("GetExternalIPAddress", json::value::make_object(), "T");
  EXPECT_NE(empty.find("<u:GetExternalIPAddress xmlns:u=\"T\">\r\n</u:GetExternalIPAddress>\r\n"),
            std::string::npos);
}

// Covers an indented reply, one without any text and a broken one.
TEST(UpnpSoap, ReplyTable) {
  const std::string pretty =
      "<?xml version=\"1.0\"?>\n<s:Envelope xmlns:s=\"x\">\n <s:Body>\n"
      "  <u:GetExternalIPAddressResponse xmlns:u=\"t\">\n"
      "   <NewExternalIPAddress>\n  198.51.100.7 \n</NewExternalIPAddress>\n"
      "  </u:GetExternalIPAddressResponse>\n </s:Body>\n</s:Envelope>\n";
  const json::value r = upnp_internal::parse_soap_reply("GetExternalIPAddress", pretty);
  EXPECT_EQ(member(r, "NewExternalIPAddress"), "198.51.100.7");
  // White space between the closing tags counts as text and is trimmed to nothing, so the element
  // is present with an empty value.
  EXPECT_EQ(member(r, "s:Body"), "");

  const json::value compact = upnp_internal::parse_soap_reply(
      "AddPortMapping",
      "<s:Envelope xmlns:s=\"x\"><s:Body><u:AddPortMappingResponse xmlns:u=\"t\"/>"
      "</s:Body></s:Envelope>");
  // With no text to collect, the only member is the action's name with a null value.
  ASSERT_EQ(compact.get_object().size(), 1u);
  EXPECT_TRUE(compact.member_or_null("AddPortMapping").is_null());
  EXPECT_TRUE(compact.get_object().count("AddPortMapping"));

  testing::log_capture log;
  // NewPort is closed before the mismatched </a> stops the parser, so its value survives and one
  // ERROR line is logged.
  const json::value broken = upnp_internal::parse_soap_reply("X", "<a><NewPort>5</NewPort><b></a>");
  EXPECT_EQ(member(broken, "NewPort"), "5");
  EXPECT_EQ(log.messages(applog::ERROR).size(), 1u);
}

}  // namespace
}  // namespace comm
