// Mapped_Memory_Reader: a Memory_Reader over a whole file in memory: read into a buffer of its
// own up to kReadWholeLimit bytes, mapped read-only beyond.
//
// WHAT THIS REPRESENTS
//   While the reader lives, data() is the first byte of the file and size() its length; model
//   readers address large blocks in place through data() plus an offset, and those pointers
//   stay valid exactly as long as the reader. The buffer is aligned as operator new aligns, so
//   an array's alignment is the one its offset in the file gives. No descriptor stays open: it
//   is closed once the file is read or mapped (or when that fails).
//
// THREADS
//   One thread at a time reads; the mapped bytes themselves may be read from any thread while
//   the reader lives.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "production/core/general/io/memory_io.hpp"

class Mapped_Memory_Reader : public Memory_Reader {
 public:
  // Raises ERR_FILE_NOT_FOUND when path cannot be opened and ERR_IO_ERROR when its length
  // cannot be read or it cannot be read or mapped (an empty file, a file of 4 GiB or more, a
  // file that shrinks while it is read).
  explicit Mapped_Memory_Reader(std::string path);
  ~Mapped_Memory_Reader() override;

  static constexpr std::size_t kReadWholeLimit = 16u << 20;

 private:
  std::unique_ptr<unsigned char[]> buffer_;
  bool mapped_ = false;
};
