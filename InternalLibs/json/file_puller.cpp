#include "json/file_puller.hpp"

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

#include "applog/assert.hpp"
#include "applog/logger.hpp"

namespace json {

namespace {

const char kFileNotFound[] = "file not found";
const char kFileTooLarge[] = "file too large";
const char kErrorReading[] = "error reading file";
const char kFileChanged[] = "file changed while reading";

// The puller's producer: reads the next chunk of the file on each pull.
class file_reader final : public binary_puller::handler_base {
 public:
  struct internal {
    std::size_t chunk_size = file_chunk_size;
    std::ifstream stream;
    std::uint32_t size = 0;
    std::uint32_t read_so_far = 0;
  };

  explicit file_reader(std::shared_ptr<internal> state) : state_(std::move(state)) {}

  std::optional<stdx::binary> pull() override {
    internal& s = *state_;
    if (s.read_so_far >= s.size) {
      TD_LOG(applog::DEBUG) << "done reading";
      return std::nullopt;
    }
    std::size_t n = 0;
    stdx::binary chunk = stdx::binary::build(s.chunk_size, [&](std::uint8_t* out) {
      s.stream.read(reinterpret_cast<char*>(out), static_cast<std::streamsize>(s.chunk_size));
      n = static_cast<std::size_t>(s.stream.gcount());
      const std::size_t expected = s.size - s.read_so_far;
      if (n > expected) {
        // The file grew since its size was announced: the announced size wins.
        TD_LOG(applog::WARNING) << "read " << n << " bytes but only expected " << expected;
        n = expected;
      }
      return n;
    });
    if (n > 0) {
      s.read_so_far += static_cast<std::uint32_t>(n);
      return chunk;
    }
    if (s.stream.fail() && !s.stream.eof()) throw std::runtime_error(kErrorReading);
    // The file shrank: ending here would deliver fewer bytes than announced, which the consumer
    // cannot tell from a complete file.
    TD_LOG(applog::WARNING) << "unexpected end of file (" << s.read_so_far << "/" << s.size
                            << " bytes)";
    throw std::runtime_error(kFileChanged);
  }

 private:
  std::shared_ptr<internal> state_;
};

}  // namespace

binary_puller pull_file(const std::string& path_utf8, std::size_t chunk_size) {
  TD_ASSERT(chunk_size > 0);
  // Paths are UTF-8 and the platform's native form is UTF-8 too: no conversion needed.
  const std::filesystem::path path(path_utf8);
  auto state = std::make_shared<file_reader::internal>();
  state->chunk_size = chunk_size;
  // Unbuffered: each pull reads straight into its chunk, and sees the file as it is now.
  state->stream.rdbuf()->pubsetbuf(nullptr, 0);
  state->stream.open(path, std::ios::in | std::ios::binary);
  if (!state->stream.good()) throw std::runtime_error(kFileNotFound);
  state->stream.exceptions(std::ios::badbit);
  const std::uintmax_t size = std::filesystem::file_size(path);
  if (size > UINT32_MAX) throw std::runtime_error(kFileTooLarge);
  state->size = static_cast<std::uint32_t>(size);
  TD_LOG(applog::DEBUG) << "file size: " << state->size;
  binary_puller puller(state->size);
  puller.set_handler_obj(std::make_unique<file_reader>(std::move(state)));
  return puller;
}

}  // namespace json
