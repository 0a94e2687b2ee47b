// Mapped_Memory_Reader: a Memory_Reader over a whole file mapped read-only into memory.
//
// WHAT THIS REPRESENTS
//   While the reader lives, data() is the first byte of the file and size() its length; model
//   readers address large blocks in place through data() plus an offset, and those pointers
//   stay valid exactly as long as the reader. Only the view stays open: the descriptor is
//   closed once the file is mapped (or when mapping fails).
//
// THREADS
//   One thread at a time reads; the mapped bytes themselves may be read from any thread while
//   the reader lives.
#pragma once

#include <string>

#include "production/core/general/io/memory_io.hpp"

class Mapped_Memory_Reader : public Memory_Reader {
 public:
  // Raises ERR_FILE_NOT_FOUND when path cannot be opened and ERR_IO_ERROR when its length
  // cannot be read or it cannot be mapped (an empty file, a file of 4 GiB or more).
  explicit Mapped_Memory_Reader(std::string path);
  ~Mapped_Memory_Reader() override;

 private:
  bool mapped_ = false;
};
