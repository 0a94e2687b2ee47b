/*
 * Each setting lives in the stream's own iword or pword cell, at an index shared by the whole
 * process. Setters allocate that index on first use and then write the cell. Getters only peek at
 * it, so reading never reserves an index.
 */
#include "json/stream_settings.hpp"

#include <atomic>
#include <mutex>

namespace json {

namespace {

// One stream slot; its index is allocated by the first set, under a lock.
struct slot {
  std::atomic<int> index{-1};
  int allocate() {
    int i = index.load(std::memory_order_acquire);
    if (i < 0) {
      // One mutex serves all slots, since a static local belongs to the function, not the object.
      static std::mutex allocating;
      std::lock_guard<std::mutex> lock(allocating);
      // Another thread may have allocated while this one waited; without this second look, the
      // slot would move and lose settings already stored.
      i = index.load(std::memory_order_relaxed);
      if (i < 0) {
        i = std::ios_base::xalloc();
        index.store(i, std::memory_order_release);
      }
    }
    return i;
  }
  // -1 while no stream has been given the setting.
  int peek() const { return index.load(std::memory_order_acquire); }
};

slot max_string_length_slot, binary_placeholder_slot, max_items_slot, indent_unit_slot;

long get_long(const std::ios_base& s, const slot& k) {
  const int i = k.peek();
  // The cast is needed because iword is non-const: it may grow the stream's storage even on a
  // read.
  return i < 0 ? 0 : const_cast<std::ios_base&>(s).iword(i);
}
const char* get_text(const std::ios_base& s, const slot& k) {
  const int i = k.peek();
  return i < 0 ? nullptr : static_cast<const char*>(const_cast<std::ios_base&>(s).pword(i));
}

}  // namespace

long max_string_length::get(const std::ios_base& s) { return get_long(s, max_string_length_slot); }
void max_string_length::set(std::ios_base& s, long limit) {
  s.iword(max_string_length_slot.allocate()) = limit;
}
const char* binary_placeholder::get(const std::ios_base& s) {
  return get_text(s, binary_placeholder_slot);
}
void binary_placeholder::set(std::ios_base& s, const char* text) {
  // pword holds void*, so const is dropped here and restored by get_text.
  s.pword(binary_placeholder_slot.allocate()) = const_cast<char*>(text);
}
long max_items::get(const std::ios_base& s) { return get_long(s, max_items_slot); }
void max_items::set(std::ios_base& s, long limit) { s.iword(max_items_slot.allocate()) = limit; }
const char* indent_unit::get(const std::ios_base& s) { return get_text(s, indent_unit_slot); }
void indent_unit::set(std::ios_base& s, const char* text) {
  s.pword(indent_unit_slot.allocate()) = const_cast<char*>(text);
}

}  // namespace json
