#include "icache/image_cache.hpp"

#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "applog/logger.hpp"
#include "platform/files.hpp"

namespace icache {

namespace {

constexpr std::size_t kMaxKeyLength = 64;
constexpr const char* kFinalSuffix = ".jpg";
constexpr const char* kTemporarySuffix = "_tmp.jpg";

// Decimal ids and base-36 digests: nothing that could leave the folder ("/", ".."), end a C
// string early, or make a key's final name another key's temporary name ("a_tmp").
bool valid_key(const std::string& key) {
  if (key.empty() || key.size() > kMaxKeyLength) return false;
  for (const char c : key)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
  return true;
}

// Removes what a failed production left; the failure itself is what the caller hears about.
void discard_temporary(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec)
    TD_LOG(applog::WARNING) << "icache: cannot remove " << path.string() << ": " << ec.message();
}

}  // namespace

processing::processing(std::string dir)
    : dir_(std::move(dir)), prefix_(dir_.empty() || dir_.back() == '/' ? dir_ : dir_ + '/') {
  TD_LOG(applog::INFO) << "icache: " << dir_;
}

processing::~processing() { TD_LOG(applog::INFO) << "icache: destructor " << dir_; }

std::string get(processing& cache, const std::string& key, bool refresh, const producer& make) {
  if (!valid_key(key)) throw std::invalid_argument("icache: invalid key");
  TD_LOG(applog::DEBUG) << "icache[" << cache.dir() << "] processing " << key;

  const auto token = cache.locks().lock(key);
  std::string final_path = cache.file(key + kFinalSuffix);
  // The hit path: text paths and one stat(), no std::filesystem::path parsing.
  if (!refresh && platform::file_exists(final_path)) {
    TD_LOG(applog::DEBUG) << "icache[" << cache.dir() << "] serving from cache";
    return final_path;
  }

  if (!make) throw std::bad_function_call();
  const std::filesystem::path temp_path = cache.file(key + kTemporarySuffix);
  // A file left by a producer that died must not be published by one that writes nothing.
  std::filesystem::remove(temp_path);
  try {
    make(temp_path.string());
    // Files are never invalidated, so a torn one would be served for ever.
    platform::sync_file_data(temp_path);
    // Replaces the old file atomically: the final name is never missing during a refresh.
    std::filesystem::rename(temp_path, final_path);
  } catch (...) {
    discard_temporary(temp_path);
    throw;
  }
  TD_LOG(applog::DEBUG) << "icache[" << cache.dir() << "] save done";
  return final_path;
}

}  // namespace icache
