#include "TDEngine/ui_core/photo_replies.hpp"

#include <cstdint>
#include <utility>

#include "applog/logger.hpp"
#include "comm/message_keys.hpp"
#include "json/file_puller.hpp"

namespace Logic {
namespace {

// Shared by every reply, where texts made anew would cost an allocation each per reply.
const stdx::const_string cache_control_key("Cache-Control"), content_type_key("Content-Type"),
    content_length_key("Content-Length");
const stdx::const_string cache_control("max-age=36000, public");
const stdx::const_string jpeg_type("image/jpeg");
// A served rendering is read in pieces this large: a read and a buffer per 3 KiB made a large
// file cost hundreds of each.
constexpr std::size_t served_file_chunk = 64 * 1024;

}  // namespace

json::value jpeg_reply(stdx::binary bytes) {
  json::value reply = comm::make_http_object();
  reply[cache_control_key] = json::value(cache_control);
  reply[content_type_key] = json::value(jpeg_type);
  reply[content_length_key] = json::value(static_cast<std::int64_t>(bytes.size()));
  reply[comm::keys::content] = json::value(std::move(bytes));
  return reply;
}

json::value_puller jpeg_file_reply(const std::string& path) {
  TD_LOG(applog::DEBUG) << "getPhoto() reading " << path;
  json::binary_puller content = json::pull_file(path, served_file_chunk);
  json::object_puller reply(4);
  reply.push_back(cache_control_key, json::value_puller(cache_control));
  reply.push_back(content_type_key, json::value_puller(jpeg_type));
  reply.push_back(content_length_key,
                  json::value_puller(static_cast<long long>(content.final_size().value_or(0))));
  reply.push_back(comm::keys::content, json::value_puller(content));
  return json::value_puller(reply);
}

}  // namespace Logic
