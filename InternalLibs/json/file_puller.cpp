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

// Where the last chunk of a file of `size` bytes starts when it is read in file_chunk_size
// pieces from its start.
std::uint64_t last_piece_start(std::uint32_t size) { return size - size % file_chunk_size; }

// How far a read of the last piece reaches: a piece that ends exactly at `size` asks for no
// byte beyond it, so growth past a size that is a whole number of pieces goes unseen.
std::uint64_t last_piece_end(std::uint32_t size) {
  return size % file_chunk_size == 0 ? size : last_piece_start(size) + file_chunk_size;
}

// The file grew since its size was announced: `seen_end` is how far it reached when its end was
// read.  The warning gives the figures of the file_chunk_size read of its last piece whatever
// the pieces the bytes were moved in, so the log does not depend on how a reply was sent.
void log_if_grown(std::uint32_t size, std::uint64_t seen_end) {
  if (seen_end <= size || size % file_chunk_size == 0) return;
  const std::uint64_t start = last_piece_start(size);
  TD_LOG(applog::WARNING) << "read " << std::min<std::uint64_t>(file_chunk_size, seen_end - start)
                          << " bytes but only expected " << size - start;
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
    const std::size_t expected = size_ - read_so_far_;
    // The read that reaches the end also covers the rest of the last piece, so that it sees any
    // growth that the piece's own read would have seen.
    const std::size_t wanted =
        expected > chunk_size_
            ? chunk_size_
            : std::max<std::size_t>(chunk_size_, last_piece_end(size_) - read_so_far_);
    std::size_t n = 0;
    stdx::binary chunk = stdx::binary::build(wanted, [&](std::uint8_t* out) {
      n = read_up_to(file_->fd(), out, wanted);
      if (n > expected) {
        // The file grew since its size was announced: the announced size wins.
        log_if_grown(size_, read_so_far_ + n);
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

  file_span unread() const { return file_span{file_, read_so_far_, size_ - read_so_far_}; }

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
  struct stat status {};
  if (::fstat(span.file->fd(), &status) == 0) {
    log_if_grown(static_cast<std::uint32_t>(end), static_cast<std::uint64_t>(status.st_size));
  }
  log_done_reading();
}

std::runtime_error file_shrank(std::uint32_t read, std::uint32_t size) {
  TD_LOG(applog::WARNING) << "unexpected end of file (" << read << "/" << size << " bytes)";
  return std::runtime_error(kFileChanged);
}

}  // namespace json
