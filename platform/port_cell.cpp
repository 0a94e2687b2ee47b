/*
 * Keeps a port as two bytes, low byte first, at the start of a file whose descriptor it borrows
 * and does not close. Offsets are explicit, so the descriptor's file position plays no part.
 */
#include "platform/port_cell.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace platform {

std::uint16_t port_cell::read() const {
  unsigned char bytes[2] = {0, 0};
  ssize_t got;
  do {
    got = ::pread(fd_, bytes, sizeof bytes, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) throw std::system_error(errno, std::generic_category(), "cannot read port cell");
  // Fewer than two bytes, as after clear(), means no port.
  if (got < 2) return 0;
  return static_cast<std::uint16_t>(bytes[0] | (bytes[1] << 8));
}

void port_cell::write(std::uint16_t port) {
  // Port 6001 is 0x1771 and is stored as 0x71, 0x17.
  const unsigned char bytes[2] = {static_cast<unsigned char>(port & 0xff),
                                  static_cast<unsigned char>(port >> 8)};
  ssize_t put;
  do {
    put = ::pwrite(fd_, bytes, sizeof bytes, 0);
  } while (put < 0 && errno == EINTR);
  // A short write sets no errno, hence EIO.
  if (put != 2)
    throw std::system_error(put < 0 ? errno : EIO, std::generic_category(),
                            "cannot write port cell");
}

void port_cell::clear() {
  if (::ftruncate(fd_, 0) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot clear port cell");
}

}  // namespace platform
