/*
 * Takes an online backup of a library's database into a temporary file beside it, reads that file
 * whole into memory and returns the bytes with their hash. The guard object creates the file
 * before the database layer opens it, and the destination handle leaves its block before the
 * reading starts. If anything throws on the way, the guard's destructor still removes the copy.
 */
#include "TDEngine/data/media/library_backup.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>

#include "TDEngine/data/media/image_fragments.hpp"
#include "applog/logger.hpp"
#include "comm/crypto.hpp"

namespace Data {
namespace {

constexpr const char* kFailed = "library backup failed";
constexpr std::size_t kChunk = 16384;

// The temporary copy: created private, removed when the guard goes unless released.
class temporary_file {
 public:
  explicit temporary_file(std::filesystem::path path) : path_(std::move(path)) {
    // O_EXCL turns a file that already has this name into an error instead of overwriting it, and
    // mode 0600 is in force before the first page is written.
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
      throw std::filesystem::filesystem_error("backup_database: cannot create", path_,
                                              std::error_code(errno, std::generic_category()));
    ::close(fd);
  }
  ~temporary_file() {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    if (!removed_) std::filesystem::remove(path_, ec);
  }
  temporary_file(const temporary_file&) = delete;
  temporary_file& operator=(const temporary_file&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Removes the file now, reporting a failure.
  void remove() {
    std::filesystem::remove(path_);
    removed_ = true;
  }

 private:
  std::filesystem::path path_;
  bool removed_ = false;
};

}  // namespace

json::value backup_database(const LibDB& library, const dba::backup_pacing& pacing) {
  const stdx::binary name_bytes = comm::random_bytes(8);
  temporary_file copy(
      library.data_path() /
      ("library-" + comm::hex_encode(name_bytes.data(), name_bytes.size()) + ".tmp"));
  {
    const dba::db_sqlite destination = dba::db_sqlite::open(copy.path().string());
    destination.backup_from(library, pacing);
  }

  std::ifstream in(copy.path(), std::ios::binary);
  if (!in) {
    TD_LOG(applog::WARNING) << "backup_database: failed to open '" << copy.path().string() << "'";
    throw std::runtime_error(kFailed);
  }
  std::string content;
  // Each pass grows the string by a chunk and trims it to what was read: 20000 bytes arrive as
  // 16384 and then 3616, and the short read ends the loop.
  while (in) {
    const std::size_t old = content.size();
    content.resize(old + kChunk);
    in.read(content.data() + old, static_cast<std::streamsize>(kChunk));
    content.resize(old + static_cast<std::size_t>(in.gcount()));
  }
  // Reaching the end sets the fail bit as well, so only the bad bit tells a real read error here.
  if (in.bad() || content.size() > UINT32_MAX) {
    TD_LOG(applog::WARNING) << "backup_database: error reading '" << copy.path().string() << "'";
    throw std::runtime_error(kFailed);
  }
  in.close();
  copy.remove();

  // The hash must be taken before the next lines move `content` away.
  std::string hash = Lib::backup_hash(content.data(), content.size());
  json::value result = json::value::make_object();
  result["ciphertext"] = stdx::binary(std::move(content));
  result["cipherhash"] = std::move(hash);
  return result;
}

}  // namespace Data
