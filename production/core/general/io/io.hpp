// IO::Reader and IO::Writer: the byte streams every binary file and buffer of the face library
// passes through, and their file implementations over C runtime streams.
//
// WHAT THIS REPRESENTS
//   raw_read fills a caller's buffer with exactly count bytes and raw_write consumes exactly
//   count bytes, or they raise Exception; success is silent. There are no typed operations:
//   callers pass the in-memory bytes of fixed-width values (a count is 4 bytes, a flag 1 byte);
//   every multi-byte value is little-endian and never swapped.
//   A reader that fails part-way has advanced past the bytes that did arrive; a writer that
//   fails part-way leaves them written.
//
// THREADS
//   A stream keeps its position in itself and holds no lock: one thread at a time.
#pragma once

#include <cstdint>
#include <cstdio>

namespace IO {

class Reader {
 public:
  virtual ~Reader() = default;
  // Copies exactly count bytes into destination, or raises.
  virtual void raw_read(void* destination, std::uint32_t count) = 0;
  // Bytes left to read, or -1 when the stream cannot tell. Readers of outside data check the
  // lengths they read against it before allocating or copying.
  virtual std::int64_t remaining() const { return -1; }
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Consumes exactly count bytes from source, or raises.
  virtual void raw_write(const void* source, std::uint32_t count) = 0;
};

// A reader over a file opened "rb"; the file is closed by the destructor.
class File_Reader : public Reader {
 public:
  // Raises ERR_READ_ERROR "could not open file for reading: <path>" when path cannot be opened.
  explicit File_Reader(const char* path);
  ~File_Reader() override;
  File_Reader(const File_Reader&) = delete;
  File_Reader& operator=(const File_Reader&) = delete;

  // Raises ERR_READ_ERROR "error reading from file" when fewer than count bytes arrive.
  void raw_read(void* destination, std::uint32_t count) override;
  std::int64_t remaining() const override;

  // Length of the whole file; the read position is unchanged. Files of 2 GiB and more raise
  // ERR_READ_ERROR (the length is a signed 32-bit number).
  std::int32_t file_size();

 private:
  std::FILE* file_;
  std::int64_t length_ = -1;  // regular files: their length at opening; else -1
  std::int64_t position_ = 0;
};

// A writer over a file created (or truncated) with "wb"; the destructor closes it.
class File_Writer : public Writer {
 public:
  // Raises ERR_FILE_NOT_FOUND "could not open file for writing: <path>".
  explicit File_Writer(const char* path);
  ~File_Writer() override;
  File_Writer(const File_Writer&) = delete;
  File_Writer& operator=(const File_Writer&) = delete;

  // Raises ERR_WRITE_ERROR "error writing to file." when fewer than count bytes are written.
  void raw_write(const void* source, std::uint32_t count) override;
  // Hands the buffered bytes to the system; ERR_WRITE_ERROR when that fails.
  void flush();
  // Flushes and closes the file now, so that a failure is reported (the destructor cannot):
  // ERR_WRITE_ERROR. Later writes and flushes raise ERR_WRITE_ERROR.
  void close();

 private:
  std::FILE* file_;
};

}  // namespace IO
