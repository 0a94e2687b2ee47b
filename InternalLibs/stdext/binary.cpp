/*
 * Holds the parts of stdx::binary that need no inlining: construction by copy or view, taking over
 * a string's buffer, and ordering. Views and taken buffers keep a shared owner next to the raw
 * pointer, so the bytes outlive their source. Lengths are checked before they are narrowed to 32
 * bits.
 */
#include "stdext/binary.hpp"

#include <algorithm>

#include "applog/assert.hpp"

namespace stdx {

namespace detail {
std::uint32_t checked_length(std::size_t n) {
  // The length field is 32 bits wide; a longer buffer cannot be represented.
  TD_ASSERT(n <= UINT32_MAX);
  return static_cast<std::uint32_t>(n);
}
}  // namespace detail

namespace {
// The length check comes first, so a failed assertion leaves both sides untouched. The data
// pointer is read after the swap because a short string keeps its characters inside the object,
// and an earlier pointer would still refer to `s`.
template <class S>
void take(S& s, const std::uint8_t*& data, shared_ref<const shared_object>& owner,
          std::uint32_t& len) {
  const std::uint32_t n = detail::checked_length(s.size());
  auto holder = make_shared_object<shared_holder<S>>();
  holder->value.swap(s);
  data = reinterpret_cast<const std::uint8_t*>(holder->value.data());
  len = n;
  owner = shared_ref<const shared_object>(std::move(holder));
}
}  // namespace

binary::binary(const void* bytes, std::size_t count) {
  if (count == 0) return;
  *this = build(count, [&](std::uint8_t* out) {
    std::memcpy(out, bytes, count);
    return count;
  });
}

binary::binary(const const_string& s)
    : data_(reinterpret_cast<const std::uint8_t*>(s.data())),
      owner_(shared_ref<const shared_object>::share(s.storage())),
      len_(detail::checked_length(s.size())) {}

binary::binary(const binary& p, std::size_t pos, std::size_t count) {
  TD_ASSERT(pos <= p.size());
  data_ = p.data_ ? p.data_ + pos : nullptr;
  owner_ = p.owner_;
  // With 10 bytes, pos 7 and count 100 this is min(3, 100) = 3. The assertion above keeps the
  // subtraction from wrapping.
  len_ = static_cast<std::uint32_t>(std::min<std::size_t>(p.len_ - pos, count));
}

void binary::assign(byte_string& s) { take(s, data_, owner_, len_); }
void binary::assign(std::string& s) { take(s, data_, owner_, len_); }

std::strong_ordering operator<=>(const binary& a, const binary& b) noexcept {
  const std::size_t n = std::min(a.len_, b.len_);
  // Skips memcmp when either side is empty, as its pointer may be null.
  if (n != 0 && a.data_ != b.data_) {
    const int c = std::memcmp(a.data_, b.data_, n);  // memcmp compares unsigned bytes
    if (c != 0) return c <=> 0;
  }
  return a.len_ <=> b.len_;
}

}  // namespace stdx
