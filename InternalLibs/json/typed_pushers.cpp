// The four pusher kinds: their per-kind operations, the framework instantiated for each, and
// their constructors.
#include "json/typed_pushers.hpp"

#include <cstring>
#include <string>
#include <vector>

#include "json/basic_pusher_impl.hpp"
#include "json/block_cache.hpp"
#include "json/value_pusher.hpp"

namespace json {
namespace detail {

// --- strings ---

stdx::const_string string_pusher_ops::build_final(std::span<const stdx::const_string> chunks,
                                                  const key_predicate&) {
  if (chunks.empty()) return stdx::const_string();
  // A string that came in one piece is returned as it is, without building a joined copy.
  if (chunks.size() == 1) return chunks.front();
  // Summing the sizes first lets the join below reserve once instead of growing chunk by chunk.
  std::size_t total = 0;
  for (const stdx::const_string& c : chunks) total += c.size();
  std::string joined;
  joined.reserve(total);
  for (const stdx::const_string& c : chunks) joined.append(c.data(), c.size());
  return stdx::const_string(std::move(joined));
}

// Reads a finished string in place. The buffer may hold at most one chunk, so chunks must have
// been joined before this is called. An empty buffer stands for the empty string, and because a
// reference is returned, that string is a static that outlives the call.
const stdx::const_string& string_pusher_ops::final_const(const const_buffer_type& buf) {
  TD_ASSERT(buf.size() <= 1);
  static const stdx::const_string empty;
  return buf.empty() ? empty : buf.front();
}

// --- binaries ---

stdx::binary binary_pusher_ops::build_final(std::span<const stdx::binary> chunks,
                                            const key_predicate&) {
  if (chunks.empty()) return stdx::binary();
  if (chunks.size() == 1) return chunks.front();
  std::size_t total = 0;
  for (const stdx::binary& c : chunks) total += c.size();
  // The callback fills the new buffer directly, with no intermediate string, and returns the
  // number of bytes written, which equals `total` after the last chunk.
  return stdx::binary::build(total, [&](std::uint8_t* out) {
    std::size_t at = 0;
    for (const stdx::binary& c : chunks) {
      // memcpy requires valid pointers even for a length of zero, so empty chunks are passed over.
      if (c.size() != 0) std::memcpy(out + at, c.data(), c.size());
      at += c.size();
    }
    return at;
  });
}

const stdx::binary& binary_pusher_ops::final_const(const const_buffer_type& buf) {
  TD_ASSERT(buf.size() <= 1);
  static const stdx::binary empty;
  return buf.empty() ? empty : buf.front();
}

// --- arrays ---

bool array_pusher_ops::is_complete(const value_pusher& e) noexcept { return e.is_complete(); }

// A template can be defined in this source file because the basic_pusher instantiations that
// follow are in the same file and see its body.
template <class F>
void array_pusher_ops::register_parent(const value_pusher& e, F handler) {
  e.set_parent_handler(std::move(handler));
}

stdx::vector<value> array_pusher_ops::build_final(std::span<const value_pusher> elements,
                                                  const key_predicate&) {
  std::vector<value> out;
  out.reserve(elements.size());
  // The elements are const handles onto shared state, so asking one for its final value can still
  // build that value. No key order is passed on: objects inside the array use their default one.
  for (const value_pusher& e : elements) out.push_back(e.final_value());
  return stdx::vector<value>(std::move(out));
}

// --- objects ---

bool object_pusher_ops::is_complete(const element_type& member) noexcept {
  // The key arrives whole with the member, so only the value can still be unfinished.
  return member.second.is_complete();
}

template <class F>
void object_pusher_ops::register_parent(const element_type& member, F handler) {
  member.second.set_parent_handler(std::move(handler));
}

stdx::map<stdx::const_string, value> object_pusher_ops::build_final(
    std::span<const element_type> members, const key_predicate& key_compare) {
  using object = stdx::map<stdx::const_string, value>;
  // Members are gathered in push order, duplicates included; sorting and removing duplicates is
  // left to a single pass at the end.
  std::vector<object::value_type> built;
  built.reserve(members.size());
  for (const element_type& member : members) {
    built.emplace_back(member.first, member.second.final_value());
  }
  // For a repeated key the member pushed last wins: a:1, b:2, a:3 gives a:3, b:2. Moving from
  // `built` is fine since it is discarded afterwards.
  return object::from_unordered(std::make_move_iterator(built.begin()),
                                std::make_move_iterator(built.end()), stdx::keep_duplicate::last,
                                key_compare);
}

// Explicit instantiations emit the framework's code here once per kind. The type arguments must
// match those of the base classes in the header, or the pushers would derive from a different
// class.
template class basic_pusher<stdx::const_string, stdx::const_string, string_pusher_ops>;
template class basic_pusher<stdx::binary, stdx::binary, binary_pusher_ops>;
template class basic_pusher<value_pusher, stdx::vector<value>, array_pusher_ops>;
template class basic_pusher<std::pair<stdx::const_string, value_pusher>,
                            stdx::map<stdx::const_string, value>, object_pusher_ops>;

// A new state: open with an announced size, or complete with a stored value.
template <class Pusher>
std::shared_ptr<typename Pusher::internal> open_state(boost::optional<std::uint32_t> final_size) {
  // allocate_shared places the state and its reference counts in one block, taken from the cached
  // allocator. An empty `final_size` means that no total was announced.
  auto s = std::allocate_shared<typename Pusher::internal>(
      cached_allocator<typename Pusher::internal>());
  s->final_size = final_size;
  return s;
}

template <class Pusher>
std::shared_ptr<typename Pusher::internal> complete_state(
    const typename Pusher::final_type& complete) {
  // Passes a temporary copy of the final value, so the state holds its own and doesn't depend on
  // the caller's reference.
  return std::allocate_shared<typename Pusher::internal>(
      cached_allocator<typename Pusher::internal>(), typename Pusher::final_type(complete));
}

}  // namespace detail

using string_base =
    detail::basic_pusher<stdx::const_string, stdx::const_string, detail::string_pusher_ops>;
using binary_base = detail::basic_pusher<stdx::binary, stdx::binary, detail::binary_pusher_ops>;
using array_base =
    detail::basic_pusher<value_pusher, stdx::vector<value>, detail::array_pusher_ops>;
using object_base =
    detail::basic_pusher<std::pair<stdx::const_string, value_pusher>,
                         stdx::map<stdx::const_string, value>, detail::object_pusher_ops>;

// In each pair of constructors, the one taking a size starts an open state and the one taking a
// value starts a complete one. The handle itself adds nothing beyond the state it gives to its
// base.
string_pusher::string_pusher(boost::optional<std::uint32_t> final_size)
    : string_base(detail::open_state<string_base>(final_size)) {}
string_pusher::string_pusher(const stdx::const_string& text)
    : string_base(detail::complete_state<string_base>(text)) {}

binary_pusher::binary_pusher(boost::optional<std::uint32_t> final_size)
    : binary_base(detail::open_state<binary_base>(final_size)) {}
binary_pusher::binary_pusher(const stdx::binary& bytes)
    : binary_base(detail::complete_state<binary_base>(bytes)) {}

array_pusher::array_pusher(boost::optional<std::uint32_t> final_size)
    : array_base(detail::open_state<array_base>(final_size)) {}
array_pusher::array_pusher(const stdx::vector<value>& elements)
    : array_base(detail::complete_state<array_base>(elements)) {}

object_pusher::object_pusher(boost::optional<std::uint32_t> final_size)
    : object_base(detail::open_state<object_base>(final_size)) {}
object_pusher::object_pusher(const stdx::map<stdx::const_string, value>& members)
    : object_base(detail::complete_state<object_base>(members)) {}

void array_pusher::push_value(value element) const {
  internal& s = *state;
  // Compares with the count including this element: with 2 announced and 2 already pushed, 2 < 3
  // sends it to the plain push, which has the handling for surplus elements. An array with no
  // announced size skips this test.
  if (s.final_size && *s.final_size < s.size_thus_far + 1) return (*this)(value_pusher(element));
  // An empty value_pusher serves as the probe, which avoids wrapping `element` just to ask the
  // question.
  if (s.hands_over_directly(value_pusher())) {  // a scalar is complete, as `element` is
    std::shared_ptr<internal> keep = state;     // a handler may drop the handle we were called on
    // Counted before delivery, so a handler that comes back to this array finds the element
    // already included.
    ++keep->size_thus_far;
    return keep->deliver_value_directly(element, keep);
  }
  // Anything else the plain push would refuse or deliver takes the plain push.
  if (!s.may_hold_value()) return (*this)(value_pusher(element));
  // Nothing to deliver: no element handler, and the final value waits for the end.
  s.held.push_back(std::move(element));
  // Held values count like pushed ones, which keeps the size test at the top right for the next
  // call. The count rises after the append, so it stays unchanged if the append throws.
  ++s.size_thus_far;
}

const stdx::map<stdx::const_string, value>& object_pusher::final_value(
    const key_predicate& key_compare) const {
  TD_ASSERT(state->final && !state->stalled);
  // A filled buffer means the map hasn't been built yet, and the first call fixes its order. With
  // an empty buffer `key_compare` has no effect, so a caller that needs a special order must be
  // the first to ask.
  if (!state->buffer.empty()) state->build_from_buffer(key_compare);
  return state->const_buffer;
}

// Wraps the value as a complete pusher and takes the ordinary push, without the shortcut that
// `push_value` has for holding plain values.
void object_pusher::push_member(const stdx::const_string& key, const value& v) const {
  (*this)(element_type(key, value_pusher(v)));
}

}  // namespace json
