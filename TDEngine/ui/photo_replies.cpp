/*
 * Builds the HTTP reply for a JPEG in two forms with the same four members: jpeg_reply from bytes
 * already in memory, jpeg_file_reply from a file read piece by piece as the reply is pulled.
 */
#include "TDEngine/ui/photo_replies.hpp"

#include <cstdint>
#include <utility>

#include "applog/logger.hpp"
#include "comm/message_keys.hpp"
#include "json/file_puller.hpp"

namespace Logic {
namespace {

// max-age is in seconds, so 36000 lets a client reuse the picture for ten hours; "public" allows
// shared caches to keep it too.
constexpr const char* cache_control = "max-age=36000, public";
constexpr const char* jpeg_type = "image/jpeg";
// A served rendering is read in pieces this large: a read and a buffer per 3 KiB made a large
// file cost hundreds of each.
constexpr std::size_t served_file_chunk = 64 * 1024;

}  // namespace

json::value jpeg_reply(stdx::binary bytes) {
  json::value reply = comm::make_http_object();
  reply["Cache-Control"] = json::value(cache_control);
  reply["Content-Type"] = json::value(jpeg_type);
  // The size is taken before the next line moves the bytes away.
  reply["Content-Length"] = json::value(static_cast<std::int64_t>(bytes.size()));
  reply["Content"] = json::value(std::move(bytes));
  return reply;
}

json::value_puller jpeg_file_reply(const std::string& path) {
  TD_LOG(applog::DEBUG) << "getPhoto() reading " << path;
  json::binary_puller content = json::pull_file(path, served_file_chunk);
  // 4 is the number of members pushed below; keep the two in step.
  json::object_puller reply(4);
  reply.push_back(stdx::const_string("Cache-Control"), json::value_puller(cache_control));
  reply.push_back(stdx::const_string("Content-Type"), json::value_puller(jpeg_type));
  reply.push_back(stdx::const_string("Content-Length"),
                  json::value_puller(static_cast<long long>(content.final_size().value_or(0))));
  reply.push_back(stdx::const_string("Content"), json::value_puller(content));
  return json::value_puller(reply);
}

}  // namespace Logic
