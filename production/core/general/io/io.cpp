/*
 * Implements the file reader and writer over C runtime streams, turning a failed open, read, write
 * or close into a raised Exception. The reader takes the file's length once at opening and counts
 * the bytes it delivers, so remaining() is plain arithmetic with no system call. The writer's
 * pointer turns null once close() has run, and its other methods test for that.
 */
#include "production/core/general/io/io.hpp"

#include <sys/stat.h>

#include <string>

#include "production/core/general/exception.hpp"

namespace IO {

namespace {

constexpr const char kOpenForReading[] = "could not open file for reading: ";
constexpr const char kOpenForWriting[] = "could not open file for writing: ";
constexpr const char kReadError[] = "error reading from file";
constexpr const char kWriteError[] = "error writing to file.";
constexpr const char kTooLarge[] = "file too large";

}  // namespace

// "e": close-on-exec, so that no program the embedding process starts holds the file.
File_Reader::File_Reader(const char* path) : file_(std::fopen(path, "rbe")) {
  if (file_ == nullptr) {
    const std::string message = std::string(kOpenForReading) + path;
    ZVR_RAISE_MSG(ERR_READ_ERROR, "IO::File_Reader::File_Reader", 30, message.c_str());
  }
  struct stat info;
  // Pipes and devices have no meaningful length, so length_ stays -1 and remaining() answers -1
  // for them.
  if (fstat(fileno(file_), &info) == 0 && S_ISREG(info.st_mode)) length_ = info.st_size;
}

File_Reader::~File_Reader() { std::fclose(file_); }

void File_Reader::raw_read(void* destination, std::uint32_t count) {
  const std::size_t got = std::fread(destination, 1, count, file_);
  // Counted before the check, so remaining() stays right after a short read.
  position_ += static_cast<std::int64_t>(got);
  if (got != count) {
    ZVR_RAISE_MSG(ERR_READ_ERROR, "IO::File_Reader::raw_read", 39, kReadError);
  }
}

std::int64_t File_Reader::remaining() const {
  if (length_ < 0) return -1;
  // A file that grew after opening can be read past length_; the result then stays 0, since -1
  // means unknown.
  return length_ > position_ ? length_ - position_ : 0;
}

std::int32_t File_Reader::file_size() {
  const off_t here = ftello(file_);
  off_t end = -1;
  if (here >= 0 && fseeko(file_, 0, SEEK_END) == 0) end = ftello(file_);
  // Restored before the check below, so a raise also leaves the read position where it was.
  if (here >= 0) fseeko(file_, here, SEEK_SET);
  if (end < 0 || end > 0x7fffffff) {
    ZVR_RAISE_MSG(ERR_READ_ERROR, "IO::File_Reader::file_size", 58, kTooLarge);
  }
  return static_cast<std::int32_t>(end);
}

File_Writer::File_Writer(const char* path) : file_(std::fopen(path, "wbe")) {
  if (file_ == nullptr) {
    const std::string message = std::string(kOpenForWriting) + path;
    ZVR_RAISE_MSG(ERR_FILE_NOT_FOUND, "IO::File_Writer::File_Writer", 66, message.c_str());
  }
}

File_Writer::~File_Writer() {
  if (file_ != nullptr) std::fclose(file_);
}

void File_Writer::raw_write(const void* source, std::uint32_t count) {
  if (file_ == nullptr || std::fwrite(source, 1, count, file_) != count) {
    ZVR_RAISE_MSG(ERR_WRITE_ERROR, "IO::File_Writer::raw_write", 75, kWriteError);
  }
}

void File_Writer::flush() {
  if (file_ == nullptr || std::fflush(file_) != 0) {
    ZVR_RAISE_MSG(ERR_WRITE_ERROR, "IO::File_Writer::flush", __LINE__, kWriteError);
  }
}

void File_Writer::close() {
  if (file_ == nullptr)
    ZVR_RAISE_MSG(ERR_WRITE_ERROR, "IO::File_Writer::close", __LINE__, kWriteError);
  std::FILE* file = file_;
  // Cleared before fclose, which ends the stream even when it fails; otherwise the destructor
  // would close it a second time.
  file_ = nullptr;
  if (std::fclose(file) != 0) {
    ZVR_RAISE_MSG(ERR_WRITE_ERROR, "IO::File_Writer::close", __LINE__, kWriteError);
  }
}

}  // namespace IO
