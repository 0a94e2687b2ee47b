/*
 * Copies bytes out of a borrowed buffer and into a growing heap buffer. Each call settles whether
 * it can succeed before it moves a byte or a position, so a refused read or write leaves its
 * stream as it was. The writer appends at size_ and enlarges the allocation first when the new
 * total would not fit.
 */
#include "production/core/general/io/memory_io.hpp"

#include <cstdlib>
#include <cstring>

#include "production/core/general/bad_allocation.hpp"
#include "production/core/general/exception.hpp"

namespace {

constexpr const char kReadPastEnd[] = "read past the end of the buffer";
constexpr std::uint32_t kGrowthStep = 8192;

}  // namespace

Memory_Reader::Memory_Reader(const unsigned char* data, std::uint32_t size)
    : data_(data), size_(size) {}

void Memory_Reader::raw_read(void* destination, std::uint32_t count) {
  // The bytes come from outside (flat data handed to the library, mapped files): a read that
  // would pass the end is refused before anything is copied.
  if (count > size_ - position_) {
    ZVR_RAISE_MSG(ERR_READ_ERROR, "Memory_Reader::raw_read", 25, kReadPastEnd);
  }
  if (count == 0) return;
  std::memcpy(destination, data_ + position_, count);
  // count was at most size_ - position_, so position_ stays within size_ and that unsigned
  // difference cannot wrap.
  position_ += count;
}

Memory_Writer::Memory_Writer(bool owns_buffer) : owns_buffer_(owns_buffer) {}

Memory_Writer::~Memory_Writer() {
  if (owns_buffer_) std::free(data_);
}

void Memory_Writer::raw_write(const void* source, std::uint32_t count) {
  const std::uint64_t needed = static_cast<std::uint64_t>(size_) + count;
  if (needed > UINT32_MAX) throw Bad_Allocation();
  if (needed > capacity_) {
    const std::uint64_t by_step = static_cast<std::uint64_t>(capacity_) + kGrowthStep;
    const auto by_tenth = static_cast<std::uint64_t>(static_cast<float>(capacity_) * 1.1f);
    // The tenth wins once capacity_ passes 81,920: at 100,000 the candidates are 108,192 and
    // 110,000.
    std::uint64_t grown = by_step > by_tenth ? by_step : by_tenth;
    if (grown < needed) grown = needed;
    if (grown > UINT32_MAX) grown = UINT32_MAX;
    void* moved = std::realloc(data_, static_cast<std::size_t>(grown));
    // On failure realloc keeps the old block, so data_ must not be overwritten before this test.
    if (moved == nullptr) throw Bad_Allocation();
    data_ = static_cast<unsigned char*>(moved);
    capacity_ = static_cast<std::uint32_t>(grown);
  }
  if (count != 0) std::memcpy(data_ + size_, source, count);
  size_ = static_cast<std::uint32_t>(needed);
}
