/*
 * Fetches one library instance into memory over an open backup conversation. One
 * startDownloadLibrary call yields a handle and a size, then downloadChunk calls follow one at a
 * time, each asking from the offset already held, until the buffer has at least the announced
 * size. The same progress object is sent again before each chunk and once at the end.
 */
#include "TDEngine/backup/backup_download.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "applog/logger.hpp"
#include "comm/exception.hpp"
#include "comm/state.hpp"

namespace Logic {

namespace backup_download {
namespace {

// The keys of the download's calls and of its progress object.
const std::string k_id = "id", k_size = "size", k_handle = "handle", k_offset = "offset",
                  k_complete = "complete", k_total = "total", k_step = "step", k_action = "action",
                  k_localization = "localizationId";

// Changes just these three keys; the action and the total that download_library set once stay in
// `progress` from report to report.
void report(json::value& progress, std::uint64_t held, const char* step, std::int64_t id) {
  progress[k_complete] = json::value(static_cast<std::int64_t>(held));
  progress[k_step] = json::value(step);
  progress[k_localization] = json::value(id);
  comm::send_call_status(progress);
}

}  // namespace
}  // namespace backup_download

stdx::binary BackupDownload::download_library(BackupConnection& connection, const std::string& id) {
  using namespace backup_download;
  if (connection.is_shut_down()) throw comm::connection_failure("connection shutdown");
  json::value args = json::value::make_object();
  args[k_id] = json::value(id);
  const json::value start =
      connection.call_and_wait("startDownloadLibrary", args, applog::INFO, call_timeout_seconds);
  const std::int64_t announced = start.member_or_null(k_size).get_integer();
  const json::value handle = start.member_or_null(k_handle);
  if (handle.is_null()) throw std::runtime_error("null handle from server");
  // Checked while still signed: a size of -1 cast to unsigned would become a huge loop bound.
  if (announced < 0 || announced > std::numeric_limits<std::uint32_t>::max())
    throw std::runtime_error("invalid size from server");
  const auto size = static_cast<std::uint64_t>(announced);

  json::value progress = json::value::make_object();
  progress[k_action] = json::value("LibraryInstanceDownload");
  progress[k_total] = json::value(announced);
  std::string buffer;
  buffer.reserve(std::min<std::uint64_t>(size, reserve_limit));
  json::value request = json::value::make_object();
  request[k_handle] = handle;
  request[k_size] = json::value(std::int64_t{chunk});
  // An announced size of 0 skips the loop and gives an empty result without any chunk call.
  while (buffer.size() < size) {
    report(progress, buffer.size(), "downloading", 110);
    request[k_offset] = json::value(static_cast<std::int64_t>(buffer.size()));
    // For 150,000 bytes the offsets are 0, 65,536 and 131,072; only at the last does offset +
    // 65,536 reach the size, so only that request is marked complete.
    request[k_complete] = json::value(buffer.size() + chunk >= size);
    const stdx::binary bytes =
        connection.call_and_wait("downloadChunk", request, applog::DEBUG, call_timeout_seconds)
            .as_binary();
    // A server that sends nothing would keep the loop asking for ever; one that sends more
    // than it announced would fill the memory.
    if (bytes.size() == 0) throw std::runtime_error("empty chunk from server");
    // One chunk of slack, because each request asks for a full chunk: with 100,000 announced, two
    // full chunks give 131,072 bytes, which passes and is returned uncut.
    if (buffer.size() + bytes.size() > size + chunk) throw std::runtime_error("oversize download");
    buffer.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  report(progress, size, "download complete", 111);
  TD_LOG(applog::INFO) << "backup: library instance " << id << " downloaded, " << buffer.size()
                       << " bytes";
  return stdx::binary(std::move(buffer));
}

}  // namespace Logic
