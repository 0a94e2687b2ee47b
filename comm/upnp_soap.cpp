// The UPnP engine's text work: SSDP headers, description trees, URL choice, SOAP envelopes and
// replies.  No I/O here except queuing the SOAP request.
#include <expat.h>

#include <algorithm>
#include <sstream>
#include <vector>

#include "applog/logger.hpp"
#include "comm/exception.hpp"
#include "comm/http_client.hpp"
#include "comm/upnp_port_mapping.hpp"
#include "json/text_form.hpp"

namespace comm {

namespace {

using upnp_detail::text_of;
// A body of exactly 262144 bytes still passes. The limit also keeps the size well inside the int
// that XML_Parse takes.
constexpr std::size_t max_body = 256 * 1024;
// Bounds the stack of open elements and so the nesting of the json value built from it. The 65th
// open element ends the parse.
constexpr int max_depth = 64;

// A fixed set rather than std::isspace, so the result does not depend on the locale and a negative
// char is no problem.
bool c_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Text that is all space gives an empty string: b runs up to e, and the second loop then has
// nothing to do.
std::string trim_c_space(const std::string& s) {
  std::size_t b = 0;
  std::size_t e = s.size();
  while (b < e && c_space(s[b])) ++b;
  while (e > b && c_space(s[e - 1])) --e;
  return s.substr(b, e - b);
}

// Receives the events of one parse.
struct xml_sink {
  // Expat may deliver one run of text in several calls, so text() only appends. Nothing is cleared
  // when an element starts; end() of the derived types does that. A leaf's text therefore begins
  // with the white space that stood before its start tag, which is why they trim it.
  virtual ~xml_sink() = default;
  virtual void start(const char*) {}
  virtual void end(const char* name) = 0;
  void text(const char* s, int n) { accumulator.append(s, std::size_t(n)); }
  std::string accumulator;
  int depth = 0;
  // Set by parse_xml so that the start handler can stop the parse from inside a callback.
  XML_Parser parser = nullptr;
  bool too_deep = false;
};

// Parses `body` in one go; false (with the ERROR line) on a failure, a body over the limit or
// nesting over the limit.
bool parse_xml(const std::string& body, xml_sink& sink) {
  if (body.size() > max_body) {
    TD_LOG(applog::ERROR) << "upnp xml parse error: 0: body of " << body.size()
                          << " bytes too large";
    return false;
  }
  // No namespace processing: element names reach the sink with their prefix, as in "s:Body".
  XML_Parser p = XML_ParserCreate(nullptr);
  if (!p) {
    TD_LOG(applog::ERROR) << "upnp: cannot allocate memory for xml parser";
    return false;
  }
  sink.parser = p;
  // The handlers cast the pointer back to xml_sink*, the very type passed here; passing a derived
  // pointer would break that cast.
  XML_SetUserData(p, &sink);
  XML_SetElementHandler(
      p,
      [](void* u, const XML_Char* name, const XML_Char**) {
        auto& s = *static_cast<xml_sink*>(u);
        if (++s.depth > max_depth) {
          s.too_deep = true;
          // A stop that cannot be resumed makes XML_Parse return an error, so the depth limit
          // takes the same path as malformed XML. too_deep only selects the message.
          XML_StopParser(s.parser, XML_FALSE);
          return;
        }
        s.start(name);
      },
      [](void* u, const XML_Char* name) {
        auto& s = *static_cast<xml_sink*>(u);
        --s.depth;
        s.end(name);
      });
  XML_SetCharacterDataHandler(
      p, [](void* u, const XML_Char* s, int n) { static_cast<xml_sink*>(u)->text(s, n); });
  // The whole body is the final chunk, so elements still open at its end are an error too.
  const bool ok = XML_Parse(p, body.data(), int(body.size()), XML_TRUE) == XML_STATUS_OK;
  if (!ok) {
    // The line number and error code live in the parser and have to be read before XML_ParserFree.
    TD_LOG(applog::ERROR) << "upnp xml parse error: " << XML_GetCurrentLineNumber(p) << ": "
                          << (sink.too_deep ? "nested too deeply"
                                            : XML_ErrorString(XML_GetErrorCode(p)));
  }
  XML_ParserFree(p);
  return ok;
}

// The object tree of a device or service description: elements with children become objects,
// leaves strings, repeated names arrays.
struct description_tree : xml_sink {
  json::value root = json::value::make_object();
  // One object for each open element, the innermost last. end() pops the finished one and hangs it
  // into its parent under the element's name.
  std::vector<json::value> stack;
  // Keyed by serviceType; when a type occurs twice the later element replaces the earlier.
  std::map<std::string, json::value> services;  // device descriptions
  std::map<std::string, json::value> actions;   // service descriptions
  std::string url_base;
  // Set before parsing. It decides whether end() collects "service" and URLBase elements or
  // "action" elements.
  bool service_mode = false;

  void start(const char*) override { stack.push_back(json::value::make_object()); }
  void end(const char* n) override {
    if (stack.empty()) return;
    json::value top = std::move(stack.back());
    stack.pop_back();
    const std::string name(n);
    // Children have already stored themselves in this object, so an empty one means a leaf. An
    // element such as <a/> thus becomes an empty string, not an empty object.
    if (!top.get_object().empty()) {
      if (stack.empty()) {
        root = top;
      } else {
        // Indexing creates a null member on first use. The first element is stored as it is, the
        // second turns the member into [first, second], and a third is appended. Repeated leaves
        // do not come here: the last text wins.
        json::value& member = stack.back()[name];
        if (member.is_null()) {
          member = top;
        } else if (member.is_array()) {
          member.push_back(top);
        } else {
          // Built aside because the old member becomes the first entry of the array that replaces
          // it.
          json::value pair = json::value::make_array();
          pair.push_back(member);
          pair.push_back(top);
          member = pair;
        }
      }
      if (!service_mode && name == "service") {
        const std::string type = text_of(top, "serviceType");
        if (!type.empty()) {
          // Only a URLBase that came before this service in the document is known here.
          // choose_service reads it back as the service's own base and has the document's url_base
          // for the other case.
          if (!url_base.empty()) top["URLBase"] = url_base;
          services[type] = top;
        }
      } else if (service_mode && name == "action") {
        const std::string action = text_of(top, "name");
        if (!action.empty()) actions[action] = top;
      }
    } else {
      const std::string text = trim_c_space(accumulator);
      if (!service_mode && name == "URLBase") url_base = text;
      if (!stack.empty()) stack.back()[name] = text;
    }
    // Also done after an element with children, so that white space between its tags does not run
    // into the next leaf.
    accumulator.clear();
  }
};

// The values of a SOAP reply by element name.
struct soap_collector : xml_sink {
  json::value reply = json::value::make_object();
  // Elements without any text leave no member, while white space alone leaves an empty string. The
  // names form one flat object, so nesting is lost and a repeated name keeps its last text.
  void end(const char* n) override {
    if (accumulator.empty()) return;
    reply[std::string(n)] = trim_c_space(accumulator);
    accumulator.clear();
  }
};

// The host of an http(s) URL without its port; empty when the URL cannot be parsed.
std::string url_host(const std::string& url) {
  try {
    std::string host = http_request::parse_url(url).first;
    if (!host.empty() && host.front() == '[') return host.substr(0, host.find(']') + 1);
    return host.substr(0, host.find(':'));
  } catch (const std::exception&) {
    return {};
  }
}

const json::value& empty_reply() {
  static const json::value empty = json::value::make_object();
  return empty;
}

}  // namespace

// Joins the chunks in the order they are delivered. The handler refers to the local string, so it
// must not run after this function returns.
std::string upnp_detail::body_text(const http_reply& r) {
  std::string body;
  r.received_body().set_value_handler([&](const boost::optional<stdx::const_string>& chunk) {
    if (chunk) body.append(chunk->data(), chunk->size());
  });
  return body;
}

// A missing member, a member of another type and an empty string all give "", so callers test only
// for empty.
std::string upnp_detail::text_of(const json::value& object, const char* key) {
  const json::value& m = object.member_or_null(key);
  return m.is_string() ? m.get_string().str() : std::string();
}

// Each run of control characters separates lines, so blank lines are skipped and do not end the
// headers. The status line drops out because it has no colon. A repeated name keeps its last
// value, and a header with an empty value is left out.
json::value upnp_internal::parse_headers(const std::string& text) {
  json::value headers = json::value::make_object();
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::iscntrl(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t e = i;
    while (e < text.size() && !std::iscntrl(static_cast<unsigned char>(text[e]))) ++e;
    const std::string line = text.substr(i, e - i);
    i = e;
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = trim_c_space(line.substr(0, colon));
    const std::string value = trim_c_space(line.substr(colon + 1));
    // Upper-cases ASCII letters only, whatever the locale, so lookups must use names like
    // "LOCATION".
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return c >= 'a' && c <= 'z' ? char(c - 32) : char(c); });
    if (!name.empty() && !value.empty()) headers[name] = value;
  }
  return headers;
}

std::string upnp_internal::resolve_url(const std::string& u, const std::string& service_base,
                                       const std::string& url_base, const std::string& location) {
  if (u.size() >= 4 && u.compare(0, 4, "http") == 0) return u;
  std::string base = !service_base.empty() ? service_base : url_base;
  if (base.empty()) {
    const std::size_t slash = location.rfind('/');
    base = slash == std::string::npos ? location : location.substr(0, slash + 1);
  }
  if (u.empty() || base.empty()) return {};
  if (base.back() == '/' && u.front() == '/') return base + u.substr(1);
  return base + u;
}

std::optional<upnp_service_choice> upnp_internal::choose_service(
    const std::map<std::string, json::value>& services, const std::string& url_base,
    const std::string& location) {
  const std::string device_host = url_host(location);
  // The order of accepted_services sets the preference, not the order in the description. A
  // candidate that fails a check below gives way to the next type.
  for (const char* type : accepted_services) {
    const auto found = services.find(type);
    if (found == services.end()) continue;
    const json::value& s = found->second;
    const std::string base = text_of(s, "URLBase");
    upnp_service_choice c{type, resolve_url(text_of(s, "SCPDURL"), base, url_base, location),
                          resolve_url(text_of(s, "controlURL"), base, url_base, location)};
    if (c.scpd_url.empty() || c.control_url.empty()) continue;
    // Both URLs must name the host the description came from. Ports are not compared, so a control
    // URL on another port of that host passes.
    if (url_host(c.scpd_url) != device_host || url_host(c.control_url) != device_host) {
      TD_LOG(applog::WARNING) << "upnp: service " << type << " of " << location
                              << " names another host";
      continue;
    }
    return c;
  }
  return std::nullopt;
}

bool upnp_internal::parse_device_description(const std::string& body,
                                             std::map<std::string, json::value>& services,
                                             std::string& url_base, json::value* root) {
  description_tree tree;
  const bool ok = parse_xml(body, tree);
  // Filled on failure as well, with what was collected before the error, so callers have to look
  // at the return value.
  services = std::move(tree.services);
  url_base = tree.url_base;
  if (root) *root = tree.root;
  return ok;
}

bool upnp_internal::parse_service_description(const std::string& body,
                                              std::map<std::string, json::value>& actions) {
  description_tree tree;
  tree.service_mode = true;
  const bool ok = parse_xml(body, tree);
  actions = std::move(tree.actions);
  return ok;
}

// Argument values and the service type are escaped, but the action and the argument names are
// written as they are and must be valid XML names.
std::string upnp_internal::make_envelope(const std::string& action, const json::value& arguments,
                                         const std::string& service_type) {
  std::ostringstream out;
  out << "<?xml version=\"1.0\"?>\r\n"
         "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\r\n"
         "<s:Body>\r\n"
      << "<u:" << action << " xmlns:u=\"" << html_escape(service_type) << "\">\r\n";
  for (const auto& [name, value] : arguments.get_object()) {
    // Other types go out in their JSON text form, so the number 7000 becomes "7000".
    const std::string text = value.is_string() ? value.get_string().str() : [&] {
      std::ostringstream v;
      v << value;
      return v.str();
    }();
    out << "<" << name << ">" << html_escape(text) << "</" << name << ">\r\n";
  }
  out << "</u:" << action << ">\r\n"
      << "</s:Body>\r\n"
      << "</s:Envelope>\r\n";
  return out.str();
}

json::value upnp_internal::parse_soap_reply(const std::string& action, const std::string& body) {
  soap_collector c;
  // The parse result is not used: values read before an error are still returned.
  parse_xml(body, c);
  TD_LOG(applog::DEBUG) << action << " reply: " << json::indent_unit("  ") << c.reply;
  // Makes a reply without any text differ from the empty object that soap_call passes on for a
  // failed call.
  if (c.reply.get_object().empty()) c.reply[action] = json::value();
  return c.reply;
}

// Queues the request and returns; the outcome arrives through `done`. An empty object means the
// status was not 200, otherwise the object has at least one member.
void upnp_internal::soap_call(const std::string& action, const json::value& arguments,
                              const std::string& control_url, const std::string& service_type,
                              soap_callback done) {
  const std::string body = make_envelope(action, arguments, service_type);
  TD_LOG(applog::DEBUG) << body;
  const bool secure = is_https_url(control_url);
  http_request request(control_url);
  // The header value carries its own double quotes around "type#action".
  request.set_header("SOAPAction", "\"" + service_type + "#" + action + "\"");
  request.set_method("POST");
  request.set_content(stdx::const_string(body), std::string("text/xml"));
  auto client = http_client::instance();
  http_client::request(
      secure, client, request, true, 0, [action, done = std::move(done)](const http_reply& reply) {
        const std::string text = upnp_detail::body_text(reply);
        if (reply.status() != 200) {
          TD_LOG(applog::WARNING) << "upnp call failed " << reply.status() << " " << reply.reason();
          TD_LOG(applog::INFO) << text;
          return done(empty_reply());
        }
        TD_LOG(applog::DEBUG) << text;
        done(parse_soap_reply(action, text));
      });
}

}  // namespace comm
