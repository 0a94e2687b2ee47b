// stdx::runtime_binary_predicate<K>: an ordering of keys chosen at run time, the comparator of
// every stdx::map.
//
// The default-constructed predicate is the byte-wise ascending order of the texts (the standard
// string comparison).  It is the most used ordering, so it is called directly; any other
// ordering is held in a boost::function, over keys or (of_views) over their texts: a look-up by
// a std::string_view in an order over keys builds a key for every comparison, one over texts
// none.  A predicate built from an empty function throws boost::bad_function_call when called.
// Copies are independent; calling is thread-safe as long as the held function is.
#pragma once

#include <boost/function.hpp>
#include <memory>
#include <string_view>

namespace stdx {

template <class K>
class runtime_binary_predicate {
 public:
  using function_type = boost::function<bool(const K&, const K&)>;
  using view_function_type = boost::function<bool(std::string_view, std::string_view)>;
  // Lets stdx::map look keys up by a std::string_view without building a key.
  using is_transparent = void;

  runtime_binary_predicate() noexcept = default;
  explicit runtime_binary_predicate(const function_type& f)
      : f_(std::make_unique<function_type>(f)) {}
  // An order over the keys' texts (K::view()).
  static runtime_binary_predicate of_views(const view_function_type& f) {
    runtime_binary_predicate p;
    p.views_ = std::make_unique<view_function_type>(f);
    return p;
  }
  // Every object holds a predicate, so the default one is two null pointers.  There is no
  // move: a moved-from predicate must keep its order, for the storage it leaves behind.
  runtime_binary_predicate(const runtime_binary_predicate& o)
      : f_(o.f_ ? std::make_unique<function_type>(*o.f_) : nullptr),
        views_(o.views_ ? std::make_unique<view_function_type>(*o.views_) : nullptr) {}
  runtime_binary_predicate& operator=(const runtime_binary_predicate& o) {
    if (this != &o) {
      f_ = o.f_ ? std::make_unique<function_type>(*o.f_) : nullptr;
      views_ = o.views_ ? std::make_unique<view_function_type>(*o.views_) : nullptr;
    }
    return *this;
  }

  // The default order is compared here, small enough to be inlined into every search and sort;
  // a held function is called out of line.
  bool operator()(const K& a, const K& b) const {
    return is_default() ? a.compare(b) < 0 : held(a, b);
  }
  bool operator()(std::string_view a, const K& b) const {
    return is_default() ? a.compare(b.view()) < 0 : held(a, b);
  }
  bool operator()(const K& a, std::string_view b) const {
    return is_default() ? a.view().compare(b) < 0 : held(a, b);
  }

  bool is_default() const noexcept { return !f_ && !views_; }

 private:
  [[gnu::noinline]] bool held(const K& a, const K& b) const {
    return views_ ? (*views_)(a.view(), b.view()) : (*f_)(a, b);
  }
  [[gnu::noinline]] bool held(std::string_view a, const K& b) const {
    return views_ ? (*views_)(a, b.view()) : (*f_)(K(a), b);
  }
  [[gnu::noinline]] bool held(const K& a, std::string_view b) const {
    return views_ ? (*views_)(a.view(), b) : (*f_)(a, K(b));
  }

  // Both null for the default order, else one of them.
  std::unique_ptr<function_type> f_;
  std::unique_ptr<view_function_type> views_;
};

}  // namespace stdx
