// stdx::runtime_binary_predicate<K>: an ordering of keys chosen at run time, the comparator of
// every stdx::map.
//
// The default-constructed predicate is the byte-wise ascending order of the texts (the standard
// string comparison).  It is the only ordering the engine installs, so it is called directly; any
// other ordering is held in a boost::function.  A predicate built from an empty function throws
// boost::bad_function_call when called.  Copies are independent; calling is thread-safe as long
// as the held function is.
#pragma once

#include <boost/function.hpp>
#include <memory>
#include <string_view>

namespace stdx {

template <class K>
class runtime_binary_predicate {
 public:
  using function_type = boost::function<bool(const K&, const K&)>;
  // Lets stdx::map look keys up by a std::string_view without building a key.
  using is_transparent = void;

  runtime_binary_predicate() noexcept = default;
  explicit runtime_binary_predicate(const function_type& f)
      : f_(std::make_unique<function_type>(f)) {}
  // Every object holds a predicate, so the default one is a single null pointer.  There is no
  // move: a moved-from predicate must keep its order, for the storage it leaves behind.
  runtime_binary_predicate(const runtime_binary_predicate& o)
      : f_(o.f_ ? std::make_unique<function_type>(*o.f_) : nullptr) {}
  runtime_binary_predicate& operator=(const runtime_binary_predicate& o) {
    if (this != &o) f_ = o.f_ ? std::make_unique<function_type>(*o.f_) : nullptr;
    return *this;
  }

  // The default order is compared here, small enough to be inlined into every search and sort;
  // a held function is called out of line.
  bool operator()(const K& a, const K& b) const { return !f_ ? a.compare(b) < 0 : held(a, b); }
  bool operator()(std::string_view a, const K& b) const {
    return !f_ ? a.compare(b.view()) < 0 : held(K(a), b);
  }
  bool operator()(const K& a, std::string_view b) const {
    return !f_ ? a.view().compare(b) < 0 : held(a, K(b));
  }

  bool is_default() const noexcept { return !f_; }

 private:
  [[gnu::noinline]] bool held(const K& a, const K& b) const { return (*f_)(a, b); }

  std::unique_ptr<function_type> f_;  // null for the default order
};

}  // namespace stdx
