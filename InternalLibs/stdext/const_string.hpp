// stdx::basic_const_string<C>: an immutable text whose copies share one storage.
//
// A copy costs one atomic increment and never allocates; a default-constructed string shares the
// process-wide empty string.  The text never changes after construction, so copies may be read
// and dropped on any threads at once.
//
// NOTE: construction from a *non-const* std::basic_string lvalue swaps the text out of the
// argument (the argument is left empty); pass a const reference to copy.
#pragma once

#include <compare>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "stdext/shared_object.hpp"

namespace stdx {

template <class C>
class basic_const_string {
 public:
  using string_type = std::basic_string<C>;
  using view_type = std::basic_string_view<C>;
  using size_type = std::size_t;
  using const_iterator = typename string_type::const_iterator;
  static constexpr size_type npos = string_type::npos;

  // Shares the empty string; allocates nothing.
  basic_const_string() noexcept : p_(shared_ref<block>::share(empty_block())) {}
  // Takes the text of `s` by swapping; `s` is left empty.
  basic_const_string(string_type& s) : p_(make_shared_object<block>()) { p_->text.swap(s); }
  basic_const_string(string_type&& s) : p_(make_shared_object<block>()) { p_->text.swap(s); }
  // Copies the text.
  basic_const_string(const string_type& s) : p_(make_shared_object<block>(s)) {}
  basic_const_string(const C* zero_terminated)
      : p_(make_shared_object<block>(view_type(zero_terminated))) {}
  basic_const_string(const C* data, size_type length)
      : p_(make_shared_object<block>(view_type(data, length))) {}
  explicit basic_const_string(view_type chars) : p_(make_shared_object<block>(chars)) {}

  basic_const_string(const basic_const_string&) noexcept = default;
  // A moved-from string reads as empty (it holds no storage until assigned).
  basic_const_string(basic_const_string&& o) noexcept = default;
  basic_const_string& operator=(const basic_const_string&) noexcept = default;
  // `o` receives the old text.
  basic_const_string& operator=(basic_const_string&& o) noexcept {
    p_.swap(o.p_);
    return *this;
  }
  basic_const_string& operator=(string_type& s) { return *this = basic_const_string(s); }
  basic_const_string& operator=(string_type&& s) { return *this = basic_const_string(s); }
  basic_const_string& operator=(const C* s) { return *this = basic_const_string(s); }

  // Makes this string share the empty string.
  void reset() noexcept { *this = basic_const_string(); }

  const string_type& str() const noexcept { return text(); }
  view_type view() const noexcept { return text(); }
  operator view_type() const noexcept { return text(); }
  const C* data() const noexcept { return text().data(); }
  const C* c_str() const noexcept { return text().c_str(); }
  size_type size() const noexcept { return text().size(); }
  size_type length() const noexcept { return text().size(); }
  bool empty() const noexcept { return text().empty(); }
  const_iterator begin() const noexcept { return text().begin(); }
  const_iterator end() const noexcept { return text().end(); }
  C operator[](size_type i) const noexcept { return text()[i]; }

  // A standard-string copy of up to `count` characters from `pos` (pos <= size()).
  string_type substr(size_type pos, size_type count = npos) const {
    return text().substr(pos, count);
  }
  // Position of the first occurrence of `needle` at or after `pos`, or npos.
  size_type find(view_type needle, size_type pos = 0) const noexcept {
    return view().find(needle, pos);
  }
  size_type find(const basic_const_string& needle, size_type pos = 0) const noexcept {
    return view().find(needle.view(), pos);
  }
  size_type find(const C* needle, size_type pos = 0) const noexcept {
    return view().find(needle, pos);
  }
  size_type find(C c, size_type pos = 0) const noexcept { return view().find(c, pos); }

  // Standard string comparison of the texts: negative, zero or positive.
  int compare(const basic_const_string& o) const noexcept {
    if (p_ == o.p_) return 0;
    const view_type a = view(), b = o.view();
    // Keys of one map mostly differ in their first character: decide those without a call.
    using traits = typename view_type::traits_type;
    if (!a.empty() && !b.empty() && !traits::eq(a[0], b[0])) return traits::lt(a[0], b[0]) ? -1 : 1;
    return a.compare(b);
  }
  int compare(view_type o) const noexcept { return view().compare(o); }

  // For a holder that hands out many copies of one string (a cache of recent texts): prepay(n)
  // buys n shares of the storage with one atomic operation, and each prepaid_copy() then uses one
  // of them instead of an atomic increment of its own.  Every share bought must be used by a
  // prepaid_copy() or given back by refund() while this string still holds its storage.
  void prepay(long n) const noexcept {
    if (p_) p_->add_refs(n);
  }
  basic_const_string prepaid_copy() const noexcept {
    return basic_const_string(p_.get(), adopt_tag{});
  }
  void refund(long n) const noexcept {
    if (p_) p_->release_refs(n);
  }

  // True when both share one storage (for tests and fast paths).
  bool shares_storage_with(const basic_const_string& o) const noexcept { return p_ == o.p_; }
  long use_count() const noexcept { return p_.use_count(); }

  // The shared storage, for stdx::binary views of the text.
  const shared_object* storage() const noexcept { return p_.get(); }

  friend bool operator==(const basic_const_string& a, const basic_const_string& b) noexcept {
    return a.p_ == b.p_ || a.view() == b.view();
  }
  friend bool operator==(const basic_const_string& a, const C* b) noexcept {
    return a.view() == view_type(b);
  }
  friend bool operator==(const basic_const_string& a, const string_type& b) noexcept {
    return a.view() == view_type(b);
  }
  friend bool operator==(const basic_const_string& a, view_type b) noexcept {
    return a.view() == b;
  }
  friend std::strong_ordering operator<=>(const basic_const_string& a,
                                          const basic_const_string& b) noexcept {
    return a.compare(b) <=> 0;
  }
  friend std::basic_ostream<C>& operator<<(std::basic_ostream<C>& os, const basic_const_string& s) {
    return os.write(s.data(), static_cast<std::streamsize>(s.size()));
  }

 private:
  struct block final : shared_object {
    block() = default;
    explicit block(const string_type& s) : text(s) {}
    explicit block(view_type s) : text(s) {}
    string_type text;
  };
  static block* empty_block() { return immortal_instance<block>(); }

  // Adopts one prepaid share of `storage`.
  struct adopt_tag {};
  basic_const_string(block* storage, adopt_tag) noexcept : p_(shared_ref<block>::adopt(storage)) {}

  const string_type& text() const noexcept { return p_ ? p_->text : empty_block()->text; }

  shared_ref<block> p_;
};

using const_string = basic_const_string<char>;

}  // namespace stdx

template <class C>
struct std::hash<stdx::basic_const_string<C>> {
  std::size_t operator()(const stdx::basic_const_string<C>& s) const noexcept {
    return std::hash<std::basic_string_view<C>>()(s.view());
  }
};
