/*
 * Implements the pullers: handles on shared lazy content that is handed out item by item. A
 * puller's state holds a buffer of items at hand, an optional handler producing the rest, and the
 * size counted so far against the size announced. Pulling empties the buffer first, then asks the
 * handler; the end fixes the final size and drops the handler. Existing arrays and objects are
 * wrapped in walking handlers, which existing_content recognises so that consumers can read them
 * in place while the counts stay as if pulled. Printing shows what is at hand and pulls nothing.
 */
#include "json/pull_types.hpp"

#include <ostream>
#include <type_traits>

#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "json/block_cache.hpp"
#include "json/encode_json.hpp"
#include "json/json_stream_text.hpp"
#include "json/stream_settings.hpp"
#include "json/text_form.hpp"
#include "json/utf8_text.hpp"

namespace json {

namespace {

const char kCutMark[] = "++";
const char kMore[] = "...";

// The nested indentation: one more unit, or unchanged when no unit is set.
std::string nested_indent(std::ostream& os, const std::string& c) {
  const char* unit = indent_unit::get(os);
  return unit && *unit ? c + unit : c;
}

// Ends the line and indents, when lines are broken at all (a nested indentation is not empty).
void new_line(std::ostream& os, const std::string& n, const std::string& indent) {
  // n decides whether lines are broken, and indent is what gets written: a closing bracket passes
  // the outer indentation, which is empty at the top level, and still has to go on a line of its
  // own.
  if (!n.empty()) os << applog::line_break << indent;
}

}  // namespace

namespace detail {

struct string_puller_ops {
  static constexpr const char* placeholder = "<STRING>";
  static std::uint32_t size(const stdx::const_string& c) {
    return stdx::detail::checked_length(c.size());
  }

  static stdx::const_string build(const item_queue<stdx::const_string>& items) {
    std::size_t total = 0;
    for (const auto& c : items) total += c.size();
    std::string s;
    s.reserve(total);
    for (const auto& c : items) s.append(c.data(), c.size());
    return stdx::const_string(std::move(s));
  }

  static void write(std::ostream& os, const item_queue<stdx::const_string>& items, bool incomplete,
                    const std::string&) {
    if (items.empty()) {
      // Everything was taken already: nothing left to show but whether more may come.
      os << (incomplete ? placeholder : "\"\"");
      return;
    }
    const stdx::const_string& first = items.front();
    // Only the first chunk is shown. With a limit of 10 and chunks of 4 and 8 bytes, the 4 bytes
    // fit and the mark is added here for the second chunk; a first chunk of 12 is cut by
    // write_string and must not get a second mark. A limit of 0 or less means none.
    const long limit = max_string_length::get(os);
    const bool cut = limit > 0 && static_cast<std::size_t>(limit) < first.size();
    write_string(first, os);  // adds the mark itself when it cuts
    if (!cut && (items.size() > 1 || incomplete)) os << kCutMark;
  }
};

struct binary_puller_ops {
  static constexpr const char* placeholder = "<BINARY>";
  static std::uint32_t size(const stdx::binary& b) { return b.size(); }

  static stdx::binary build(const item_queue<stdx::binary>& items) {
    std::size_t total = 0;
    for (const auto& b : items) total += b.size();
    std::string s;
    s.reserve(total);
    for (const auto& b : items) s.append(b.chars());
    return stdx::binary(std::move(s));
  }

  static void write(std::ostream& os, const item_queue<stdx::binary>&, bool, const std::string&) {
    os << placeholder;
  }
};

struct array_puller_ops {
  static constexpr const char* placeholder = "<ARRAY>";
  // An element counts as one whatever it holds, while strings and binaries count bytes, so an
  // array's size is its number of elements.
  static std::uint32_t size(const value_puller&) { return 1; }

  static array_type build(const item_queue<value_puller>& items) {
    array_type a;
    auto& v = a.detach();
    v.reserve(items.size());
    for (const auto& e : items) v.push_back(e.to_value());
    return a;
  }

  static void write(std::ostream& os, const item_queue<value_puller>& items, bool incomplete,
                    const std::string& c) {
    if (items.empty()) {
      os << (incomplete ? placeholder : "[]");
      return;
    }
    const std::string n = nested_indent(os, c);
    const long cap = max_items::get(os);
    bool capped = false;
    os << '[';
    for (std::size_t i = 0; i < items.size(); ++i) {
      // With a cap of 3, elements 0 to 2 are written and the loop stops at index 3, leaving the
      // dots to stand for the rest. A cap of 0 or less shows everything buffered.
      if (i > 0 && cap > 0 && i >= static_cast<std::size_t>(cap)) {
        capped = true;
        break;
      }
      if (i > 0) os << ',';
      new_line(os, n, n);
      write_value_puller(os, items[i], n);
    }
    if (capped || incomplete) {
      os << ',';
      new_line(os, n, n);
      os << kMore;
    }
    new_line(os, n, c);
    os << ']';
  }
};

struct object_puller_ops {
  using item = std::pair<stdx::const_string, value_puller>;
  static constexpr const char* placeholder = "<OBJECT>";
  static std::uint32_t size(const item&) { return 1; }

  static object_type build(const item_queue<item>& items) {
    object_type o;
    auto& m = o.detach();
    // A repeated key keeps the value pushed last. Both members were counted, so the object built
    // can have fewer members than total_size() reports.
    for (const auto& [key, v] : items) m.insert_or_assign(key, v.to_value());
    return o;
  }

  static void write(std::ostream& os, const item_queue<item>& items, bool incomplete,
                    const std::string& c) {
    if (items.empty()) {
      os << (incomplete ? placeholder : "{}");
      return;
    }
    const std::string n = nested_indent(os, c);
    os << '{';
    bool first = true;
    for (const auto& [key, v] : items) {
      if (!first) os << ',';
      first = false;
      new_line(os, n, n);
      write_string(key, os);
      os << ':';
      if (!n.empty()) os << ' ';
      write_value_puller(os, v, n);
    }
    if (incomplete) {
      os << ',';
      new_line(os, n, n);
      os << kMore;
    }
    new_line(os, n, c);
    os << '}';
  }
};

// ---- basic_puller ----

template <class T, class C, class Ops>
void basic_puller<T, C, Ops>::handler_base::write(std::ostream& os, const std::string&) const {
  os << Ops::placeholder;
}

template <class T, class C, class Ops>
void basic_puller<T, C, Ops>::internal::make_final() {
  // An announced size has to be met exactly: 5 announced and 3 counted fails here. Afterwards
  // final_size is always set and the handler is destroyed, so no pointer to it may be used after
  // this call.
  TD_ASSERT(!final_size || *final_size == size_thus_far);
  final = true;
  final_size = size_thus_far;
  handler.reset();
}

template <class T, class C, class Ops>
void basic_puller<T, C, Ops>::internal::pull_all() {
  // Moves what the handler still has into the buffer, behind what is there. It returns at the
  // handler's end without closing the state, so each caller goes on to make_final(), which drops
  // the handler before it could be pulled again.
  while (handler) {
    std::optional<T> item = handler->pull();
    if (!item) return;
    const std::uint32_t size = Ops::size(*item);
    // Checked before the item is stored: with 5 announced and 3 counted, a 3-byte chunk would make
    // 6 and fails.
    TD_ASSERT(!final_size || *final_size >= size_thus_far + size);
    buffer.push_back(std::move(*item));
    size_thus_far += size;
  }
}

template <class T, class C, class Ops>
basic_puller<T, C, Ops>::basic_puller(std::optional<std::uint32_t> final_size)
    : state(std::allocate_shared<internal>(cached_allocator<internal>())) {
  state->final_size = final_size;
  // A small container announced up front (a message's header and payload) is usually pushed
  // whole: its items get their room at once rather than by growing one at a time.
  constexpr std::uint32_t kReservedItems = 8;
  // Only containers reserve, since their size counts items. For a string or binary it counts bytes
  // and says nothing about the number of chunks.
  if constexpr (std::is_same_v<Ops, array_puller_ops> || std::is_same_v<Ops, object_puller_ops>) {
    if (final_size && *final_size <= kReservedItems) state->buffer.reserve(*final_size);
  }
}

template <class T, class C, class Ops>
std::optional<T> basic_puller<T, C, Ops>::operator()() {
  if (!state->buffer.empty()) {
    return state->buffer.take_front();
  }
  if (state->handler) {
    std::optional<T> item = state->handler->pull();
    if (item) {
      const std::uint32_t size = Ops::size(*item);
      TD_ASSERT(!state->final_size || *state->final_size >= state->size_thus_far + size);
      state->size_thus_far += size;
      return item;
    }
    state->make_final();
    return std::nullopt;
  }
  // Nothing is buffered, there is no handler and the end was not pushed: the pull itself closes
  // the puller, and a push or a handler set after that fails its assertion.
  if (!state->final) state->make_final();
  return std::nullopt;
}

template <class T, class C, class Ops>
std::uint32_t basic_puller<T, C, Ops>::total_size() {
  // A final state answers without pulling, as for a walk over an existing array, whose size is
  // known from the start. Otherwise the whole content moves into the buffer and stays there to be
  // pulled. Either way the size includes items already taken.
  if (!state->final) {
    state->pull_all();
    state->make_final();
  }
  return *state->final_size;
}

template <class T, class C, class Ops>
C basic_puller<T, C, Ops>::read_all() {
  // A final state may still have a handler, so pulling is not skipped for it. The result is what
  // had not been taken yet; the buffer stays filled, so a second call builds the same content
  // again.
  state->pull_all();
  state->make_final();
  return Ops::build(state->buffer);
}

template <class T, class C, class Ops>
void basic_puller<T, C, Ops>::write(std::ostream& os, const std::string& indent) const {
  if (state->buffer.empty() && state->handler) {
    state->handler->write(os, indent);
    return;
  }
  const bool incomplete = !state->final || state->handler;
  Ops::write(os, state->buffer, incomplete, indent);
}

template <class T, class C, class Ops>
void basic_puller<T, C, Ops>::set_handler_obj(std::unique_ptr<handler_base> handler,
                                              bool complete) {
  // Items pushed earlier may be waiting in the buffer and come out before the handler's. A second
  // handler, or one on an ended puller, is refused.
  TD_ASSERT(!state->final && !state->handler);
  state->handler = std::move(handler);
  if constexpr (std::is_same_v<Ops, array_puller_ops> || std::is_same_v<Ops, object_puller_ops>) {
    // The flag says that the announced size is already exact, so total_size() can answer without
    // pulling. The count is still checked by make_final() when the walk ends.
    if (complete) {
      TD_ASSERT(state->final_size);
      state->final = true;
    }
  }
}

template <class T, class C, class Ops>
void basic_puller<T, C, Ops>::push_item(std::optional<T> item) {
  TD_ASSERT(!state->final);
  // The buffer is emptied first, so an item pushed behind a handler would overtake what the
  // handler has yet to produce.
  TD_ASSERT(!state->handler);
  if (!item) {
    state->make_final();
    return;
  }
  const std::uint32_t size = Ops::size(*item);
  TD_ASSERT(!state->final_size || *state->final_size >= state->size_thus_far + size);
  state->buffer.push_back(std::move(*item));
  state->size_thus_far += size;
}

template <class T, class C, class Ops>
void basic_puller<T, C, Ops>::announce_final_size(std::uint32_t final_size) {
  TD_ASSERT(!state->final_size || *state->final_size == final_size);
  TD_ASSERT(state->size_thus_far <= final_size);
  state->final_size = final_size;
}

// The member templates are defined in this source file, so other translation units can only link
// against these four instantiations.
template class basic_puller<stdx::const_string, stdx::const_string, string_puller_ops>;
template class basic_puller<stdx::binary, stdx::binary, binary_puller_ops>;
template class basic_puller<value_puller, array_type, array_puller_ops>;
template class basic_puller<std::pair<stdx::const_string, value_puller>, object_type,
                            object_puller_ops>;

namespace {
struct puller_writer : boost::static_visitor<> {
  std::ostream& os;
  const std::string& indent;
  puller_writer(std::ostream& o, const std::string& i) : os(o), indent(i) {}
  void operator()(null_type) const { os << "null"; }
  void operator()(bool b) const { os << (b ? "true" : "false"); }
  // Numbers with the stream's own formatting.
  void operator()(std::int64_t i) const { os << i; }
  void operator()(double r) const { os << r; }
  template <class P>
  void operator()(const P& p) const {
    p.write(os, indent);
  }
};
}  // namespace

void write_value_puller(std::ostream& os, const value_puller& v, const std::string& indent) {
  boost::apply_visitor(puller_writer(os, indent), v.variant());
}

}  // namespace detail

// ---- typed pullers ----

string_puller::string_puller(const stdx::const_string& s) {
  // The whole string is one buffered chunk and the state is final with no handler. An empty string
  // still gives one empty chunk before the end.
  state->buffer.push_back(s);
  state->size_thus_far = detail::string_puller_ops::size(s);
  state->final_size = state->size_thus_far;
  state->final = true;
}

binary_puller::binary_puller(const stdx::binary& b) {
  state->buffer.push_back(b);
  state->size_thus_far = b.size();
  state->final_size = state->size_thus_far;
  state->final = true;
}

// Yields value pullers over a range of a shared array, without copying it.
class array_puller::const_array final : public handler_base, public detail::cached_new {
 public:
  friend struct detail::existing_content;

  const_array(const array_type& a, std::size_t first, std::size_t last)
      : a_(a), pos_(first), end_(last) {}

  std::optional<value_puller> pull() override {
    if (pos_ == end_) return std::nullopt;
    return std::optional<value_puller>(std::in_place, a_[pos_++]);
  }

  void write(std::ostream& os, const std::string& indent) const override {
    const array_type rest(a_.begin() + static_cast<std::ptrdiff_t>(pos_),
                          a_.begin() + static_cast<std::ptrdiff_t>(end_));
    detail::write_value(os, value(rest), indent);
  }

 private:
  array_type a_;
  std::size_t pos_;
  std::size_t end_;
};

array_puller::array_puller(const array_type& a) : array_puller(a, 0, a.size()) {}

array_puller::array_puller(const array_type& a, std::size_t first, std::size_t last)
    : basic_puller(stdx::detail::checked_length(last - first)) {
  TD_ASSERT(first <= last && last <= a.size());
  set_handler_obj(std::make_unique<const_array>(a, first, last), true);
}

// Makes the elements of record rows as they are pulled.
class array_puller::record_walk final : public handler_base, public detail::cached_new {
 public:
  friend struct detail::existing_content;

  record_walk(std::uint32_t n, std::shared_ptr<record_rows> rows) : rows_(std::move(rows)), n_(n) {}

  std::optional<value_puller> pull() override {
    if (pos_ == n_) return std::nullopt;
    // next_text() moves the same pos_, so a row is produced either as a value here or as text
    // there, once and in index order.
    return std::optional<value_puller>(std::in_place, rows_->make(pos_++));
  }

 private:
  std::shared_ptr<record_rows> rows_;
  std::size_t pos_ = 0;
  std::size_t n_;
};

array_puller::array_puller(std::uint32_t n, std::shared_ptr<record_rows> rows) : basic_puller(n) {
  TD_ASSERT(rows);
  set_handler_obj(std::make_unique<record_walk>(n, std::move(rows)), true);
}

void array_puller::push_back(std::optional<value_puller> element) { push_item(std::move(element)); }

namespace {

class stored_array_rows final : public record_rows {
 public:
  // Row i is element first + i: with first 2, row 0 is a[2]. The upper bound is not kept here;
  // stored_rows() checks it and announces the number of rows.
  stored_array_rows(const array_type& a, std::size_t first) : a_(a), first_(first) {}
  value make(std::size_t i) override { return a_[first_ + i]; }
  void append_json(std::size_t i, std::string& out) override {
    detail::append_stream_text(out, a_[first_ + i]);
  }

 private:
  array_type a_;
  std::size_t first_;
};

}  // namespace

array_puller stored_rows(const array_type& a, std::size_t first, std::size_t last) {
  TD_ASSERT(first <= last && last <= a.size());
  return array_puller(stdx::detail::checked_length(last - first),
                      std::make_shared<stored_array_rows>(a, first));
}

// Yields the members of a shared object in key order, without copying it.
class object_puller::const_object final : public handler_base, public detail::cached_new {
 public:
  friend struct detail::existing_content;

  // pos_ has to point into the storage that o_ keeps alive, so o_ is declared before it and
  // initialised first.
  explicit const_object(const object_type& o) : o_(o), pos_(o_.begin()) {}

  std::optional<item_type> pull() override {
    if (pos_ == o_.end()) return std::nullopt;
    const auto& [key, v] = *pos_++;
    return std::optional<item_type>(std::in_place, key, v);
  }

  void write(std::ostream& os, const std::string& indent) const override {
    object_type rest;
    if (pos_ != o_.end()) rest.detach().insert(pos_, o_.end());
    detail::write_value(os, value(rest), indent);
  }

 private:
  object_type o_;
  object_type::const_iterator pos_;
};

object_puller::object_puller(const object_type& o)
    : basic_puller(stdx::detail::checked_length(o.size())) {
  set_handler_obj(std::make_unique<const_object>(o), true);
}

void object_puller::push_back(std::optional<item_type> member) { push_item(std::move(member)); }

void object_puller::push_back(const stdx::const_string& key, const value_puller& v) {
  push_item(item_type(key, v));
}

// ---- existing content read in place ----

namespace detail {

// Reads pullers from the inside and so has to keep their books: what next() and next_text() hand
// out is counted like a pull, and the end of a walk goes through make_final(). append_settled()
// changes no state at all.
struct existing_content {
  // The walk over existing content that produces `state`'s items, when nothing is buffered.
  template <class Walk, class State>
  static Walk* walk_of(State& state) {
    // Buffered items come before the handler's, so a walk may be read directly only when the
    // buffer is empty. The walk classes are final, so comparing the exact type misses no subclass.
    if (!state.buffer.empty() || !state.handler) return nullptr;
    auto* h = state.handler.get();
    return typeid(*h) == typeid(Walk) ? static_cast<Walk*>(h) : nullptr;
  }

  // One item counted as operator() counts it.
  template <class P>
  static void count_one(P& p) {
    const auto& state = p.state;
    const std::uint32_t size = 1;
    TD_ASSERT(!state->final_size || *state->final_size >= state->size_thus_far + size);
    state->size_thus_far += size;
  }

  // Has three outcomes: no value when the puller is not at a walk over an existing array and must
  // be pulled, a null pointer at the end, otherwise the next element.
  static std::optional<const value*> next(array_puller& p, array_type& keep) {
    auto* walk = walk_of<array_puller::const_array>(*p.state);
    if (!walk) return std::nullopt;
    if (walk->pos_ == walk->end_) {
      // This destroys the walk, so walk must not be used afterwards.
      p.state->make_final();
      return nullptr;
    }
    // Sharing the array in keep lets elements handed out stay valid once the walk is destroyed. It
    // is assigned only when the storage differs, which spares a share count change for each
    // element.
    if (!keep.shares_storage_with(walk->a_)) keep = walk->a_;
    count_one(p);
    return &walk->a_[walk->pos_++];
  }

  static std::optional<const object_type::value_type*> next(object_puller& p, object_type& keep) {
    auto* walk = walk_of<object_puller::const_object>(*p.state);
    if (!walk) return std::nullopt;
    if (walk->pos_ == walk->o_.end()) {
      p.state->make_final();
      return nullptr;
    }
    if (!keep.shares_storage_with(walk->o_)) keep = walk->o_;
    count_one(p);
    return &*walk->pos_++;
  }

  // Gives no value when the puller is not at a walk over record rows, false at the end, and true
  // after appending one row.
  static std::optional<bool> next_text(array_puller& p, std::string& out) {
    auto* walk = walk_of<array_puller::record_walk>(*p.state);
    if (!walk) return std::nullopt;
    if (walk->pos_ == walk->n_) {
      p.state->make_final();
      return false;
    }
    walk->rows_->append_json(walk->pos_, out);
    ++walk->pos_;
    count_one(p);
    return true;
  }

  // append_settled_json without the cut-back; false as soon as the text cannot be had.
  static bool append_settled(const value_puller& v, std::string& out, std::size_t limit) {
    switch (v.kind()) {
      case kind::string: {
        const auto& state = *boost::get<string_puller>(v.variant()).state;
        if (!settled(state)) return false;
        out += '"';
        // Chunk by chunk, as the encoder escapes them.
        utf8_chunks utf8;
        const auto append_chunk = [&](const stdx::const_string& chunk) {
          if (needs_escape(chunk)) {
            append_escaped_valid_utf8(chunk.view(), out);
          } else {
            out += chunk.view();
          }
        };
        for (const stdx::const_string& chunk : state.buffer) {
          // Tested on the raw length before copying, so a 5000-byte chunk under a limit of 4096 is
          // refused at once. Escapes can still lengthen the text, which the check after the switch
          // catches.
          if (!fits(out, chunk.size(), limit)) return false;
          append_chunk(utf8.next(chunk));
        }
        // Bytes of a character begun in the last chunk are still held back and have to be written
        // before the closing quote.
        if (utf8.has_carry()) append_chunk(utf8.finish());
        out += '"';
        break;
      }
      case kind::binary: {
        const auto& state = *boost::get<binary_puller>(v.variant()).state;
        if (!settled(state)) return false;
        std::string carry;
        out += '"';
        for (const stdx::binary& chunk : state.buffer) {
          // An upper estimate of the chunk's base64: 7 bytes give 12, and so do 6, which encode to
          // 8. Near the limit a binary can therefore be refused although its text would fit.
          if (!fits(out, chunk.size() / 3 * 4 + 4, limit)) return false;
          out += encode_base64_chunk(carry, chunk);
        }
        // Bytes that did not fill a group of three are carried from chunk to chunk and encoded
        // only here, since padding may not stand in the middle of the text.
        out += encode_base64_tail(carry);
        out += '"';
        break;
      }
      case kind::array: {
        const auto& state = *boost::get<array_puller>(v.variant()).state;
        out += '[';
        bool first = true;
        // A false result leaves half-written text in out, which append_settled_json() cuts off.
        const auto element = [&](const auto& e) {
          if (!first) out += ',';
          first = false;
          return append_settled_element(e, out, limit);
        };
        // A walk over existing storage has a handler and so does not count as settled, yet all its
        // elements are at hand. They are read from pos_ on by a local index, so the walk does not
        // move.
        if (const auto* walk = walk_of<array_puller::const_array>(state)) {
          for (std::size_t i = walk->pos_; i != walk->end_; ++i)
            if (!element(walk->a_[i])) return false;
        } else {
          if (!settled(state)) return false;
          for (const value_puller& e : state.buffer)
            if (!element(e)) return false;
        }
        out += ']';
        break;
      }
      case kind::object: {
        const auto& state = *boost::get<object_puller>(v.variant()).state;
        out += '{';
        bool first = true;
        const auto member = [&](const stdx::const_string& key, const auto& m) {
          if (!first) out += ',';
          first = false;
          if (!fits(out, key.size(), limit)) return false;
          append_stream_string(out, key);
          out += ':';
          return append_settled_element(m, out, limit);
        };
        if (const auto* walk = walk_of<object_puller::const_object>(state)) {
          for (auto it = walk->pos_; it != walk->o_.end(); ++it)
            if (!member(it->first, it->second)) return false;
        } else {
          if (!settled(state)) return false;
          for (const auto& [key, m] : state.buffer)
            if (!member(key, m)) return false;
        }
        out += '}';
        break;
      }
      case kind::boolean:
        out += boost::get<bool>(v.variant()) ? "true" : "false";
        break;
      case kind::integer:
        append_stream_integer(out, boost::get<std::int64_t>(v.variant()));
        break;
      case kind::real:
        append_stream_real(out, boost::get<double>(v.variant()));
        break;
      default:
        out += "null";
    }
    // Brackets, numbers and escapes are written without a test beforehand, so the text can
    // overshoot until this point. A length equal to the limit is accepted.
    return out.size() <= limit;
  }

  // Everything a puller still produces is in its buffer.
  template <class State>
  static bool settled(const State& state) {
    // Being final is not enough: a puller over an existing array is final from the start while its
    // walk still holds the elements.
    return state.final && !state.handler;
  }
  static bool fits(const std::string& out, std::size_t more, std::size_t limit) {
    return out.size() + more <= limit;
  }
  static bool append_settled_element(const value_puller& e, std::string& out, std::size_t limit) {
    return append_settled(e, out, limit);
  }
  // An element of existing storage: its whole text, unless a long string or binary, or a
  // container, could pass the limit.
  static bool append_settled_element(const value& e, std::string& out, std::size_t limit) {
    // Containers go through a puller so that each of their elements is tested against the limit,
    // instead of the whole text being written first.
    if (e.is_array() || e.is_object()) return append_settled(value_puller(e), out, limit);
    if (e.is_string() && !fits(out, e.get_string().size(), limit)) return false;
    if (e.is_binary() && !fits(out, e.get_binary().size() / 3 * 4 + 4, limit)) return false;
    append_stream_text(out, e);
    return out.size() <= limit;
  }
};

bool append_settled_json(const value_puller& v, std::string& out, std::size_t limit) {
  const std::size_t before = out.size();
  if (existing_content::append_settled(v, out, limit)) return true;
  // No puller was advanced, so after a refusal the caller has its old text back and can still pull
  // all of v.
  out.resize(before);
  return false;
}

std::optional<bool> next_record_text(array_puller& p, std::string& out) {
  return existing_content::next_text(p, out);
}

std::optional<const value*> next_existing(array_puller& p, array_type& keep) {
  return existing_content::next(p, keep);
}

std::optional<const object_type::value_type*> next_existing(object_puller& p, object_type& keep) {
  return existing_content::next(p, keep);
}

}  // namespace detail

// ---- value_puller ----

namespace {

// Reads the chunks of a string puller as binaries viewing the same text.
class string_to_binary final : public binary_puller::handler_base, public detail::cached_new {
 public:
  // The source shares its state with the string puller it was copied from, so chunks read as
  // binaries are gone from the string too.
  explicit string_to_binary(string_puller source) : source_(std::move(source)) {}

  std::optional<stdx::binary> pull() override {
    std::optional<stdx::const_string> chunk = source_();
    if (!chunk) return std::nullopt;
    return stdx::binary(*chunk);
  }

 private:
  string_puller source_;
};

}  // namespace

namespace {
// Built in place by value_puller's constructor (no default variant assigned over).
value_puller::variant_type puller_variant_of(const value& v) {
  switch (v.kind()) {
    case json::kind::boolean:
      return v.get_boolean();
    case json::kind::integer:
      return v.get_integer();
    case json::kind::real:
      return v.get_real();
    case json::kind::string:
      return string_puller(v.get_string());
    case json::kind::binary:
      return binary_puller(v.get_binary());
    case json::kind::array:
      return array_puller(v.get_array());
    case json::kind::object:
      return object_puller(v.get_object());
    case json::kind::null:
      break;
  }
  return null_type();
}
}  // namespace

value_puller::value_puller(const value& v) : v_(puller_variant_of(v)) {}

binary_puller value_puller::get_binary_puller() const {
  // A string can be read as bytes. Each call makes a new puller over the same string, so two of
  // them would divide its chunks between them. A kind other than string or binary makes boost::get
  // throw.
  if (is_string()) {
    binary_puller b;
    b.set_handler_obj(std::make_unique<string_to_binary>(boost::get<string_puller>(v_)));
    return b;
  }
  return boost::get<binary_puller>(v_);
}

value value_puller::to_value() const {
  struct visitor : boost::static_visitor<value> {
    value operator()(null_type) const { return value(); }
    value operator()(bool b) const { return value(b); }
    value operator()(std::int64_t i) const { return value(i); }
    value operator()(double r) const { return value(r); }
    // The parameter is a copy sharing its state, so reading it also fills the buffer of the puller
    // held here. Pulling that one, or calling to_value() again, still gives the remaining content.
    value operator()(string_puller p) const { return value(p.read_all()); }
    value operator()(binary_puller p) const { return value(p.read_all()); }
    value operator()(array_puller p) const { return value(p.read_all()); }
    value operator()(object_puller p) const { return value(p.read_all()); }
  };
  return boost::apply_visitor(visitor(), v_);
}

std::ostream& operator<<(std::ostream& os, const value_puller& v) {
  detail::write_value_puller(os, v, std::string());
  return os;
}
std::ostream& operator<<(std::ostream& os, const string_puller& p) {
  p.write(os, std::string());
  return os;
}
std::ostream& operator<<(std::ostream& os, const binary_puller& p) {
  p.write(os, std::string());
  return os;
}
std::ostream& operator<<(std::ostream& os, const array_puller& p) {
  p.write(os, std::string());
  return os;
}
std::ostream& operator<<(std::ostream& os, const object_puller& p) {
  p.write(os, std::string());
  return os;
}

}  // namespace json
