#include "json/file_puller.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <ios>
#include <memory>
#include <stdexcept>
#include <system_error>

#include "applog/assert.hpp"
#include "applog/logger.hpp"

namespace json {

namespace {

const char kFileNotFound[] = "file not found";
const char kFileTooLarge[] = "file too large";
const char kFileChanged[] = "file changed while reading";

// Reads up to `n` bytes, fewer only at the end of the file.  A hard error throws what the
// unbuffered stream this replaced threw, so its text in the log stays the same.
std::size_t read_up_to(int fd, std::uint8_t* out, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = ::read(fd, out + done, n - done);
    if (got > 0) {
      done += static_cast<std::size_t>(got);
    } else if (got == 0) {
      break;
    } else if (errno != EINTR) {
      throw std::ios_base::failure("basic_ios::clear", std::make_error_code(std::io_errc::stream));
    }
  }
  return done;
}

void log_done_reading() { TD_LOG(applog::DEBUG) << "done reading"; }

// The file grew since its size was announced: the read of its last chunk gave `read` bytes where
// `expected` were left.
void log_grown(std::size_t read, std::size_t expected) {
  TD_LOG(applog::WARNING) << "read " << read << " bytes but only expected " << expected;
}

// The puller's producer: reads the next chunk of the file on each pull.
class file_reader final : public binary_puller::handler_base {
 public:
  file_reader(std::shared_ptr<const open_file> file, std::size_t chunk_size, std::uint32_t size)
      : file_(std::move(file)), chunk_size_(chunk_size), size_(size) {}

  std::optional<stdx::binary> pull() override {
    if (read_so_far_ >= size_) {
      log_done_reading();
      return std::nullopt;
    }
    std::size_t n = 0;
    stdx::binary chunk = stdx::binary::build(chunk_size_, [&](std::uint8_t* out) {
      n = read_up_to(file_->fd(), out, chunk_size_);
      const std::size_t expected = size_ - read_so_far_;
      if (n > expected) {
        // The file grew since its size was announced: the announced size wins.
        log_grown(n, expected);
        n = expected;
      }
      return n;
    });
    if (n > 0) {
      read_so_far_ += static_cast<std::uint32_t>(n);
      return chunk;
    }
    // The file shrank: ending here would deliver fewer bytes than announced, which the consumer
    // cannot tell from a complete file.
    throw file_shrank(read_so_far_, size_);
  }

  file_span unread() const {
    return file_span{file_, read_so_far_, size_ - read_so_far_, chunk_size_};
  }

 private:
  const std::shared_ptr<const open_file> file_;
  const std::size_t chunk_size_;
  const std::uint32_t size_;
  std::uint32_t read_so_far_ = 0;
};

}  // namespace

open_file::~open_file() { ::close(fd_); }

binary_puller pull_file(const std::string& path_utf8, std::size_t chunk_size) {
  TD_ASSERT(chunk_size > 0);
  // Paths are UTF-8 and the platform's native form is UTF-8 too: no conversion needed.  No
  // buffer of our own: each pull reads straight into its chunk, and sees the file as it is now.
  const std::filesystem::path path(path_utf8);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error(kFileNotFound);
  auto file = std::make_shared<const open_file>(fd);
  const std::uintmax_t size = std::filesystem::file_size(path);
  if (size > UINT32_MAX) throw std::runtime_error(kFileTooLarge);
  TD_LOG(applog::DEBUG) << "file size: " << size;
  binary_puller puller(static_cast<std::uint32_t>(size));
  puller.set_handler_obj(
      std::make_unique<file_reader>(std::move(file), chunk_size, static_cast<std::uint32_t>(size)));
  return puller;
}

std::optional<file_span> unread_file_span(const binary_puller& puller) {
  const auto* reader = dynamic_cast<const file_reader*>(puller.untouched_handler());
  if (reader == nullptr) return std::nullopt;
  return reader->unread();
}

void file_span_sent(const file_span& span) {
  const std::uint64_t end = std::uint64_t{span.offset} + span.length;
  const std::uint64_t in_last_chunk = end % span.chunk_size;
  // A last chunk read whole was all the read asked for: growth beyond it goes unseen.
  struct stat status {};
  if (in_last_chunk != 0 && ::fstat(span.file->fd(), &status) == 0 &&
      static_cast<std::uint64_t>(status.st_size) > end) {
    const std::uint64_t last_chunk = end - in_last_chunk;
    log_grown(std::min<std::uint64_t>(span.chunk_size, status.st_size - last_chunk), in_last_chunk);
  }
  log_done_reading();
}

std::runtime_error file_shrank(std::uint32_t read, std::uint32_t size) {
  TD_LOG(applog::WARNING) << "unexpected end of file (" << read << "/" << size << " bytes)";
  return std::runtime_error(kFileChanged);
}

}  // namespace json
