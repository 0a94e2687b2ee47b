#include "production/core/general/io/mapped_memory_io.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "production/core/general/exception.hpp"

namespace {

// Closes a descriptor on every way out of the constructor: a mapping keeps nothing open but
// its view.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

Mapped_Memory_Reader::Mapped_Memory_Reader(std::string path) {
  const Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    ZVR_RAISE(ERR_FILE_NOT_FOUND, "Mapped_Memory_Reader::Mapped_Memory_Reader", 40);
  }
  struct stat info;
  if (::fstat(fd.get(), &info) != 0) {
    ZVR_RAISE(ERR_IO_ERROR, "Mapped_Memory_Reader::Mapped_Memory_Reader", 44);
  }
  // An empty file has nothing to map, and sizes are 32-bit.
  if (info.st_size <= 0 || static_cast<std::uint64_t>(info.st_size) > UINT32_MAX) {
    ZVR_RAISE(ERR_IO_ERROR, "Mapped_Memory_Reader::Mapped_Memory_Reader", 48);
  }
  const auto length = static_cast<std::size_t>(info.st_size);
  size_ = static_cast<std::uint32_t>(length);
  position_ = 0;
  if (length <= kReadWholeLimit) {
    // A model file is read whole at once: mapping and unmapping a small file, and faulting its
    // pages in one by one, cost several times the read itself.
    buffer_.reset(new unsigned char[length]);
    std::size_t got = 0;
    while (got < length) {
      const ssize_t n = ::read(fd.get(), buffer_.get() + got, length - got);
      if (n < 0 && errno == EINTR) continue;
      // The file shrank since its length was read.
      if (n <= 0) ZVR_RAISE(ERR_IO_ERROR, "Mapped_Memory_Reader::Mapped_Memory_Reader", 53);
      got += static_cast<std::size_t>(n);
    }
    data_ = buffer_.get();
    return;
  }
  void* view = ::mmap(nullptr, length, PROT_READ, MAP_PRIVATE, fd.get(), 0);
  if (view == MAP_FAILED) {
    ZVR_RAISE(ERR_IO_ERROR, "Mapped_Memory_Reader::Mapped_Memory_Reader", 53);
  }
  mapped_ = true;
  data_ = static_cast<const unsigned char*>(view);
}

Mapped_Memory_Reader::~Mapped_Memory_Reader() {
  if (mapped_) ::munmap(const_cast<unsigned char*>(data_), size_);
}
