// stdx::binary: a read-only view of bytes together with a shared count of whatever holds them.
//
// Copies share the owner (one atomic increment) and never copy bytes.  A binary may view a whole
// shared byte string, the text of a stdx::const_string, or a sub-range of another binary; the
// owner stays alive as long as any view of it.  Bytes are never changed through a binary, so
// copies may be read and dropped on any threads at once.
#pragma once

#include <compare>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "stdext/const_string.hpp"
#include "stdext/shared_object.hpp"

namespace stdx {

class binary {
 public:
  using byte_string = std::basic_string<std::uint8_t>;
  using const_iterator = const std::uint8_t*;

  // No data: data() null, size() 0.
  binary() noexcept = default;
  // Copies `count` bytes from `bytes`; a count of 0 gives an empty binary with null data.
  binary(const void* bytes, std::size_t count);
  // Take the bytes of `s` by swapping them into new shared storage; `s` is left empty.
  explicit binary(byte_string& s) { assign(s); }
  explicit binary(std::string& s) { assign(s); }
  explicit binary(byte_string&& s) { assign(s); }
  explicit binary(std::string&& s) { assign(s); }
  // A view of the text of `s`, sharing its storage; no byte is copied.
  explicit binary(const const_string& s);
  // A view of `count` bytes of `p` from `pos` (stopping at the end of p).  Requires pos <=
  // p.size().
  binary(const binary& p, std::size_t pos, std::size_t count = SIZE_MAX);
  // A view of `size` bytes at `bytes`, kept alive by `owner` (which may be null for static data).
  binary(const std::uint8_t* bytes, std::uint32_t size,
         shared_ref<const shared_object> owner) noexcept
      : data_(bytes), owner_(std::move(owner)), len_(size) {}

  binary(const binary&) noexcept = default;
  binary(binary&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)),
        owner_(std::move(o.owner_)),
        len_(std::exchange(o.len_, 0)) {}
  binary& operator=(const binary&) noexcept = default;
  binary& operator=(binary&& o) noexcept {
    binary(std::move(o)).swap(*this);
    return *this;
  }
  binary& operator=(const const_string& s) { return *this = binary(s); }

  // Moves the bytes of `s` into new shared storage (swap, no copy); `s` is left empty and the
  // previous owner of this binary is released.
  void assign(byte_string& s);
  void assign(std::string& s);

  // Builds a binary of at most `capacity` bytes in new storage: `fill(uint8_t* out)` writes the
  // bytes and returns how many it wrote.  The bytes are not copied again afterwards.
  template <class Fill>
  static binary build(std::size_t capacity, Fill&& fill);

  // data() null, owner released, size() 0.
  void reset() noexcept { binary().swap(*this); }
  void swap(binary& o) noexcept {
    std::swap(data_, o.data_);
    owner_.swap(o.owner_);
    std::swap(len_, o.len_);
  }

  const std::uint8_t* data() const noexcept { return data_; }
  std::uint32_t size() const noexcept { return len_; }
  bool empty() const noexcept { return len_ == 0; }
  const_iterator begin() const noexcept { return data_; }
  const_iterator end() const noexcept { return data_ + len_; }
  std::uint8_t operator[](std::size_t i) const noexcept { return data_[i]; }
  std::string_view chars() const noexcept { return {reinterpret_cast<const char*>(data_), len_}; }
  const shared_ref<const shared_object>& owner() const noexcept { return owner_; }

  friend bool operator==(const binary& a, const binary& b) noexcept {
    return a.len_ == b.len_ &&
           (a.data_ == b.data_ || a.len_ == 0 || std::memcmp(a.data_, b.data_, a.len_) == 0);
  }
  // Unsigned bytes lexicographically; a proper prefix orders first.
  friend std::strong_ordering operator<=>(const binary& a, const binary& b) noexcept;

 private:
  const std::uint8_t* data_ = nullptr;
  shared_ref<const shared_object> owner_;
  std::uint32_t len_ = 0;
};

namespace detail {
// Uninitialised byte storage for binary::build.
struct byte_block final : shared_object {
  explicit byte_block(std::size_t n) : bytes(new std::uint8_t[n]) {}
  ~byte_block() override { delete[] bytes; }
  std::uint8_t* bytes;
};
std::uint32_t checked_length(std::size_t n);
}  // namespace detail

template <class Fill>
binary binary::build(std::size_t capacity, Fill&& fill) {
  if (capacity == 0) return binary();
  auto block = make_shared_object<detail::byte_block>(capacity);
  std::uint8_t* out = block->bytes;
  const std::size_t n = fill(out);
  if (n == 0) return binary();
  return binary(out, detail::checked_length(n), shared_ref<const shared_object>(std::move(block)));
}

}  // namespace stdx
