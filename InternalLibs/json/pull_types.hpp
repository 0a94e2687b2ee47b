// Pullers: lazy sources of one value's content that a consumer drains piece by piece.
//
// A puller hands out the chunks of a string or a binary, the elements of an array or the members
// of an object only when the consumer asks (operator()), so that a large reply, a file or an
// encoded message never has to exist in memory as a whole.  Four typed pullers share one
// template, json::detail::basic_puller:
//
//   puller               item                                    complete form   item size
//   json::string_puller  stdx::const_string chunk                stdx::const_string  bytes
//   json::binary_puller  stdx::binary chunk                      stdx::binary        bytes
//   json::array_puller   json::value_puller                      json::array_type    1
//   json::object_puller  pair<const_string, json::value_puller>  json::object_type   1
//
// json::value_puller is the pull side of json::value: the same eight kinds, with a puller in
// place of each string, binary, array and object.
//
// A puller is a handle: copies share one state.  The state holds the items produced but not yet
// taken (buffer), at most one producer (the handler), an optional announced total size
// (final_size), the size produced so far and whether the total is settled (final).  Broken
// contracts (more items than announced, fewer items than announced at the end, a push or a
// handler on a final puller) fail TD_ASSERT and raise applog::assertion_failure.
//
// Thread-safety: no locks.  One consumer on one thread at a time; the handler runs inside the
// consumer's call.  Copies may live on several threads only if they are not used at once.
#pragma once

#include <boost/container/small_vector.hpp>
#include <boost/variant.hpp>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
#include <utility>

#include "json/value.hpp"

namespace json {

class value_puller;

namespace detail {

struct string_puller_ops;
struct binary_puller_ops;
struct existing_content;
struct array_puller_ops;
struct object_puller_ops;

// The first-in first-out buffer of a puller's state.  It holds one item without allocating (the
// commonest case: a puller over an existing string holds exactly its one chunk), and items taken
// from the front only advance a position until the queue is empty again or the taken prefix
// outweighs what is left.
template <class T>
class item_queue {
 public:
  using const_iterator = typename boost::container::small_vector<T, 1>::const_iterator;

  bool empty() const { return head_ == items_.size(); }
  std::size_t size() const { return items_.size() - head_; }
  const T& operator[](std::size_t i) const { return items_[head_ + i]; }
  const T& front() const { return items_[head_]; }
  const_iterator begin() const { return items_.begin() + static_cast<std::ptrdiff_t>(head_); }
  const_iterator end() const { return items_.end(); }

  void reserve(std::size_t n) { items_.reserve(n); }
  void push_back(T&& item) { items_.push_back(std::move(item)); }
  void push_back(const T& item) { items_.push_back(item); }
  // Requires: !empty().  Removes and returns the first item.
  std::optional<T> take_front() {
    std::optional<T> item(std::in_place, std::move(items_[head_]));
    if (++head_ == items_.size()) {
      items_.clear();
      head_ = 0;
    } else if (head_ >= 32 && head_ * 2 >= items_.size()) {
      items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(head_));
      head_ = 0;
    }
    return item;
  }

 private:
  boost::container::small_vector<T, 1> items_;
  std::size_t head_ = 0;
};

template <class T, class C, class Ops>
class basic_puller {
 public:
  using item_type = T;
  using complete_type = C;

  // The producer of a puller, owned by its state.
  class handler_base {
   public:
    virtual ~handler_base() = default;
    // The next item, or nothing at the end.
    virtual std::optional<T> pull() = 0;
    // A text form of what this handler will produce; the base writes the placeholder of its
    // kind ("<STRING>", "<BINARY>", "<ARRAY>", "<OBJECT>").
    virtual void write(std::ostream& os, const std::string& indent) const;
  };

  // Wraps a function object whose call returns std::optional<T> (the next item or nothing).
  template <class F>
  class handler_obj final : public handler_base {
   public:
    explicit handler_obj(F f) : f_(std::move(f)) {}
    std::optional<T> pull() override { return f_(); }

   private:
    F f_;
  };

  struct internal {
    item_queue<T> buffer;
    std::unique_ptr<handler_base> handler;
    std::optional<std::uint32_t> final_size;
    std::uint32_t size_thus_far = 0;
    bool final = false;

    // Settles the total size at what was produced and drops the handler.
    void make_final();
    // Buffers everything the handler still produces.
    void pull_all();
  };

  // An open puller with an empty buffer, no handler and the given announced size.
  explicit basic_puller(std::optional<std::uint32_t> final_size = std::nullopt);

  // Consumer side.
  // The next item, or nothing once the content is used up (and after that, always nothing).
  std::optional<T> operator()();
  // The total size of everything this puller ever produces (pulls the rest into the buffer
  // when the total is not yet settled).
  std::uint32_t total_size();
  // The complete form of everything not yet taken (always a new copy for strings and binaries).
  C read_all();
  // The log text form of what the puller holds (see value_puller's operator<<).
  void write(std::ostream& os, const std::string& indent) const;

  // Producer side.
  // Requires: neither final nor already with a handler.  Takes ownership of `handler`.  For
  // array and object pullers `complete` requires an announced final size and settles the total
  // at once (the handler produces exactly that many items); string and binary pullers ignore it.
  void set_handler_obj(std::unique_ptr<handler_base> handler, bool complete = false);
  // Wraps `f` (returning std::optional<T>) in a handler_obj and sets it.
  template <class F>
  void set_handler(F f, bool complete = false) {
    set_handler_obj(std::make_unique<handler_obj<F>>(std::move(f)), complete);
  }

  // The settled or announced total size, if any (does not pull).
  std::optional<std::uint32_t> final_size() const { return state->final_size; }
  bool is_final() const { return state->final; }
  bool has_handler() const { return state->handler != nullptr; }
  // The producer while it has produced nothing yet, else null: lets a consumer recognise a
  // source it can move more cheaply than by pulling it (a file the kernel sends).
  const handler_base* untouched_handler() const {
    return state->size_thus_far == 0 && state->buffer.empty() ? state->handler.get() : nullptr;
  }
  // True when both handles share one state.
  bool same_as(const basic_puller& o) const { return state == o.state; }

 protected:
  friend struct existing_content;

  // Requires: not final, no handler.  Nothing ends the stream.
  void push_item(std::optional<T> item);
  // Requires: equal to an earlier announcement, not below the size produced so far.
  void announce_final_size(std::uint32_t final_size);

  std::shared_ptr<internal> state;
};

}  // namespace detail

class string_puller : public detail::basic_puller<stdx::const_string, stdx::const_string,
                                                  detail::string_puller_ops> {
 public:
  explicit string_puller(std::optional<std::uint32_t> final_size = std::nullopt)
      : basic_puller(final_size) {}
  // A final puller holding `s` as its only chunk (also when it is empty).
  explicit string_puller(const stdx::const_string& s);
};

class binary_puller
    : public detail::basic_puller<stdx::binary, stdx::binary, detail::binary_puller_ops> {
 public:
  explicit binary_puller(std::optional<std::uint32_t> final_size = std::nullopt)
      : basic_puller(final_size) {}
  // A final puller holding `b` as its only chunk.
  explicit binary_puller(const stdx::binary& b);

  // Requires: equal to an earlier announcement; not below what was produced so far.
  void set_final_size(std::uint32_t n) { announce_final_size(n); }
};

// Elements a producer keeps in its own form until they are pulled: each becomes a value only for
// a consumer that needs one, while the JSON text encoder has it write its text straight into the
// encoder's buffer.  Each element is asked for once, in order, by one of the two.
class record_rows {
 public:
  virtual ~record_rows() = default;
  // Element i as a value.
  virtual value make(std::size_t i) = 0;
  // Appends element i's text in the JSON streams' form (json_stream_text.hpp): exactly the text
  // the encoder writes for make(i).
  virtual void append_json(std::size_t i, std::string& out) = 0;
};

class array_puller
    : public detail::basic_puller<value_puller, array_type, detail::array_puller_ops> {
 public:
  class const_array;
  class record_walk;

  explicit array_puller(std::optional<std::uint32_t> final_size = std::nullopt)
      : basic_puller(final_size) {}
  // Pulls value pullers over the elements of `a` (shared, not copied); total size known at once.
  explicit array_puller(const array_type& a);
  // The same over the elements [first, last) of `a`.  Requires first <= last <= a.size().
  array_puller(const array_type& a, std::size_t first, std::size_t last);
  // Pulls value pullers over the `n` elements of `rows` (rows->make(0) ... make(n - 1), each
  // asked for only when pulled); total size known at once.
  array_puller(std::uint32_t n, std::shared_ptr<record_rows> rows);

  // Requires: not final, no handler.  Nothing ends the array.
  void push_back(std::optional<value_puller> element);
};

// The elements [first, last) of `a` (shared, not copied) as record rows: a JSON text stream
// writes each element's text straight from the stored value, without an encoder per element;
// other readers pull the values themselves.  Requires first <= last <= a.size().
array_puller stored_rows(const array_type& a, std::size_t first, std::size_t last);

class object_puller : public detail::basic_puller<std::pair<stdx::const_string, value_puller>,
                                                  object_type, detail::object_puller_ops> {
 public:
  class const_object;

  explicit object_puller(std::optional<std::uint32_t> final_size = std::nullopt)
      : basic_puller(final_size) {}
  // Pulls the members of `o` in key order, as value pullers over the member values.
  explicit object_puller(const object_type& o);

  // Requires: not final, no handler.  Nothing ends the object.
  void push_back(std::optional<item_type> member);
  void push_back(const stdx::const_string& key, const value_puller& v);
};

// The pull side of json::value.  Kinds and kind numbers are those of json::value; copies share
// the pullers.
class value_puller {
 public:
  using variant_type = boost::variant<null_type, bool, std::int64_t, double, string_puller,
                                      binary_puller, array_puller, object_puller>;

  value_puller() = default;
  value_puller(null_type) {}
  value_puller(bool b) : v_(b) {}
  value_puller(int i) : v_(std::int64_t{i}) {}
  value_puller(long i) : v_(std::int64_t{i}) {}
  value_puller(long long i) : v_(std::int64_t{i}) {}
  value_puller(double r) : v_(r) {}
  value_puller(const string_puller& p) : v_(p) {}
  value_puller(const binary_puller& p) : v_(p) {}
  value_puller(const array_puller& p) : v_(p) {}
  value_puller(const object_puller& p) : v_(p) {}
  // Pullers over existing content (shared, not copied).
  value_puller(const stdx::const_string& s) : v_(string_puller(s)) {}
  value_puller(const char* s) : v_(string_puller(stdx::const_string(s))) {}
  value_puller(const stdx::binary& b) : v_(binary_puller(b)) {}
  value_puller(const array_type& a) : v_(array_puller(a)) {}
  value_puller(const object_type& o) : v_(object_puller(o)) {}
  // Scalars copied; strings, binaries, arrays and objects become pullers over their storage.
  value_puller(const value& v);
  template <class P>
  value_puller(P*) = delete;

  json::kind kind() const { return static_cast<json::kind>(v_.which()); }
  const std::type_info& type() const { return v_.type(); }
  bool is_string() const { return kind() == json::kind::string; }
  bool is_binary() const { return kind() == json::kind::binary; }

  // Each throws boost::bad_get when another kind is held.
  string_puller get_string_puller() const { return boost::get<string_puller>(v_); }
  // A string is read as its bytes through a new binary puller (chunks viewing the text).
  binary_puller get_binary_puller() const;
  array_puller get_array_puller() const { return boost::get<array_puller>(v_); }
  object_puller get_object_puller() const { return boost::get<object_puller>(v_); }

  // The complete value: pulls and joins whatever the pullers still hold.
  value to_value() const;

  const variant_type& variant() const { return v_; }

 private:
  variant_type v_;
};

// Log text form of pullers: scalars as in JSON; a puller that buffered nothing yet shows what its
// handler writes ("<STRING>" ... or the remaining content over existing storage); otherwise the
// buffered part, marked "++" or ",..." when incomplete.  Honours the stream settings of
// stream_settings.hpp.  Writing never pulls.
std::ostream& operator<<(std::ostream& os, const value_puller& v);
std::ostream& operator<<(std::ostream& os, const string_puller& p);
std::ostream& operator<<(std::ostream& os, const binary_puller& p);
std::ostream& operator<<(std::ostream& os, const array_puller& p);
std::ostream& operator<<(std::ostream& os, const object_puller& p);

namespace detail {
// Existing content read in place, for consumers that can use a json::value directly (the stream
// encoders): when `p` has nothing buffered and its producer is the walk over an existing array
// (object), advances that walk by one element (member) exactly as operator() would -- the item
// is counted against the announced size, and the end settles the puller -- but makes no
// value_puller: returns the element (member) itself, or nullptr at the end.  `keep` is made to
// share the walked storage, so the element stays valid however the puller is used afterwards.
// In any other state returns std::nullopt and changes nothing (the caller uses operator()).
std::optional<const value*> next_existing(array_puller& p, array_type& keep);
std::optional<const object_type::value_type*> next_existing(object_puller& p, object_type& keep);
// The same for the JSON text encoder over record rows: when `p` has nothing buffered and its
// producer is the walk over record_rows, appends the next element's text to `out` (true), or
// settles the puller at the end (false), advancing and counting as operator() would.  In any
// other state returns std::nullopt and changes nothing.
std::optional<bool> next_record_text(array_puller& p, std::string& out);

// The JSON stream text of `v` (json_stream_text.hpp's form: the bytes pull_encode_json writes)
// appended to `out` when all of it is at hand without pulling -- scalars, pullers over existing
// storage that still walk it, and pullers whose remaining items are all buffered and ended -- and
// it takes at most `limit` bytes of `out`.  Otherwise false, with `out` as it was.  Pulls nothing
// and changes no puller either way, so that a caller may fall back on the encoder.
bool append_settled_json(const value_puller& v, std::string& out, std::size_t limit);

// The text of `v` with the current indentation `indent`.
void write_value_puller(std::ostream& os, const value_puller& v, const std::string& indent);

extern template class basic_puller<stdx::const_string, stdx::const_string, string_puller_ops>;
extern template class basic_puller<stdx::binary, stdx::binary, binary_puller_ops>;
extern template class basic_puller<value_puller, array_type, array_puller_ops>;
extern template class basic_puller<std::pair<stdx::const_string, value_puller>, object_type,
                                   object_puller_ops>;
}  // namespace detail

}  // namespace json
