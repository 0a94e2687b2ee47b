// Memory_Reader and Memory_Writer: byte streams over memory.
//
// WHAT THIS REPRESENTS
//   Memory_Reader reads a caller's buffer from its start; the buffer must outlive the reader.
//   A read that would pass the end of the buffer raises ERR_READ_ERROR and copies nothing.
//
//   Memory_Writer appends to a buffer on the C heap that it grows as needed: the first write
//   allocates 8,192 bytes (or exactly what it needs if that is more); further growth is by the
//   larger of 8,192 bytes and 10 %. With owns_buffer false the buffer outlives the writer and
//   whoever takes data() and size() frees it with std::free; with true the writer frees it.
//   Failure to grow throws Bad_Allocation ("bad allocation") and changes nothing.
//
// THREADS
//   One thread at a time per stream.
#pragma once

#include <cstdint>

#include "production/core/general/io/io.hpp"

class Memory_Reader : public IO::Reader {
 public:
  // A reader over size bytes at data (not owned).
  Memory_Reader(const unsigned char* data, std::uint32_t size);
  Memory_Reader(const Memory_Reader&) = delete;
  Memory_Reader& operator=(const Memory_Reader&) = delete;

  void raw_read(void* destination, std::uint32_t count) override;
  std::int64_t remaining() const override { return size_ - position_; }

  const unsigned char* data() const { return data_; }
  std::uint32_t size() const { return size_; }
  std::uint32_t position() const { return position_; }

 protected:
  Memory_Reader() = default;  // for readers that set data_ and size_ themselves

  const unsigned char* data_ = nullptr;
  std::uint32_t size_ = 0;
  std::uint32_t position_ = 0;
};

class Memory_Writer : public IO::Writer {
 public:
  explicit Memory_Writer(bool owns_buffer);
  ~Memory_Writer() override;
  Memory_Writer(const Memory_Writer&) = delete;
  Memory_Writer& operator=(const Memory_Writer&) = delete;

  void raw_write(const void* source, std::uint32_t count) override;

  // The bytes written so far (null before the first non-empty write).
  unsigned char* data() const { return data_; }
  std::uint32_t size() const { return size_; }
  std::uint32_t capacity() const { return capacity_; }

 private:
  unsigned char* data_ = nullptr;
  std::uint32_t capacity_ = 0;
  std::uint32_t size_ = 0;  // writes only append: also where the next one goes
  bool owns_buffer_;
};
