// What the fuzz targets of the downloads share: the calls another engine gets through a peer
// link, queued, and answered from the input, one line per call:
//
//   "S"            the right answer, which the target serves;
//   "E" + byte     an error reply of that code;
//   anything else  the reply object itself, as JSON text.
//
// Calls left when the input ends fail as a lost connection does (code 10).
#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <string>
#include <utility>

#include "TDEngine/peers/peer_monitor.hpp"
#include "json/decode_json.hpp"
#include "json/value.hpp"

namespace Logic::scripted_replies {

struct call {
  std::string method;
  json::value args;
  PeerLink::reply_handler handler;
};

// A link whose calls wait in `calls` for their answers.
inline PeerLink queueing_link(std::deque<call>& calls) {
  PeerLink link;
  link.call = [&calls](const std::string& method, const json::value& args,
                       PeerLink::reply_handler handler) {
    calls.push_back({method, args, std::move(handler)});
  };
  return link;
}

// The reply `line` gives to `c`: `serve(c, reply)` fills a right answer's reply of code 0.  A
// line that is no JSON object gives an empty object: the RPC layer matches a reply to its call by
// its "id", so the downloads are only ever handed objects.
template <class Serve>
json::value reply_of(const call& c, const std::string& line, Serve&& serve) {
  json::value r = json::value::make_object();
  if (line == "S") {
    r["code"] = std::int64_t{0};
    serve(c, r);
    return r;
  }
  if (line.size() == 2 && line[0] == 'E') {
    r["code"] = std::int64_t{static_cast<unsigned char>(line[1])};
    r["error"] = "refused";
    return r;
  }
  try {
    json::value decoded = json::decode_json(line);
    if (decoded.is_object()) return decoded;
  } catch (const std::exception&) {
  }
  return r;
}

// Answers the queued calls in turn, each with `reply_to(call, line)` of the input's next line,
// at most `max_answers` of them (a loop of retries ends there); `answered()` runs after each.
template <class ReplyTo, class Answered>
void answer(std::deque<call>& calls, const std::string& input, int max_answers, ReplyTo&& reply_to,
            Answered&& answered) {
  std::size_t at = 0;
  for (int answers = 0; !calls.empty() && answers < max_answers; ++answers) {
    call c = std::move(calls.front());
    calls.pop_front();
    json::value reply;
    if (at < input.size()) {
      std::size_t end = input.find('\n', at);
      if (end == std::string::npos) end = input.size();
      reply = reply_to(c, input.substr(at, end - at));
      at = end + 1;
    } else {
      reply = json::value::make_object();
      reply["code"] = std::int64_t{10};
      reply["error"] = "connection shutdown";
    }
    c.handler(reply);
    answered();
  }
}

}  // namespace Logic::scripted_replies
