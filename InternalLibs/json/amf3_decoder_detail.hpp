// Inside the incremental AMF3 decoder (json/amf3_decoder.hpp): the per-value state with the
// three reference tables, and one decoder class per AMF3 construct.  Not for use outside the
// decoder and its tests.
//
// Every decoder's push_input follows the input protocol of json/decoder_input.hpp: it consumes
// bytes from `pos`; it returns with `data` null when it needs more input (all its state kept for
// the next call), or with `data` left as it was when its value is complete, `pos` just past the
// value's last byte.  A parent stops as soon as a child returns with `data` null.
//
// Ownership: each decoder owns its sub-decoders; element, member and name decoders are dropped
// as soon as their value completes, so memory grows with nesting depth, not with size.
//
// Thread-safety: none; one decoder tree is driven by one thread at a time.
#pragma once

#include <boost/optional.hpp>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include "applog/logger.hpp"
#include "json/amf3.hpp"
#include "json/amf3_decoder.hpp"
#include "json/decoder_input.hpp"
#include "json/value.hpp"
#include "json/value_pusher.hpp"

namespace json::detail::amf3 {

// The decoder's error texts.
namespace text {
inline constexpr const char* value_eos = "AMF3 decoder failed (unexpected end of stream)";
inline constexpr const char* xml_doc = "AMF3 decoder failed (xml-doc not supported)";
inline constexpr const char* date = "AMF3 decoder failed (date not supported)";
inline constexpr const char* xml = "AMF3 decoder failed (xml not supported)";
inline constexpr const char* invalid_value = "AMF3 decoder failed (invalid value)";
inline constexpr const char* string_eos = "string decoder failed (unexpected end of stream)";
inline constexpr const char* string_reference = "invalid string reference";
inline constexpr const char* binary_eos = "binary decoder failed (unexpected end of stream)";
inline constexpr const char* binary_reference = "invalid binary reference";
inline constexpr const char* not_binary = "referenced object has invalid type (expected binary)";
inline constexpr const char* array_eos = "array decoder failed (unexpected end of stream)";
inline constexpr const char* array_reference = "invalid array reference";
inline constexpr const char* not_array = "referenced object has invalid type (expected array)";
inline constexpr const char* not_dense = "amf3 array decoder only supports dense arrays";
inline constexpr const char* object_eos = "object decoder failed (unexpected end of stream)";
inline constexpr const char* object_reference = "invalid object reference";
inline constexpr const char* recursive_reference =
    "invalid referenced object (possible recursive reference)";
inline constexpr const char* traits_reference = "invalid traits reference";
inline constexpr const char* externalizable = "unrecognized externalizable object";
// Safety limits of this decoder.
inline constexpr const char* empty_stream_chunk =
    "AMF3 decoder failed (stream chunk of zero length)";
inline constexpr const char* too_long =
    "AMF3 decoder failed (length beyond the message size limit)";
inline constexpr const char* too_large = "AMF3 decoder failed (message beyond the size limit)";
inline constexpr const char* too_deep = "AMF3 decoder failed (nested too deeply)";
// Logged.
inline constexpr const char* prefix = "push_decode_amf3: ";
// The line of a decoder dropped before its part was complete, and its level.
struct unfinished_line {
  applog::log_level level;
  const char* text;
};
inline constexpr unfinished_line value_unknown{applog::WARNING,
                                               "value_decoder: destructed before value known"};
inline constexpr unfinished_line string_unfinished{
    applog::ERROR, "push_decode_amf3: destructed before string complete"};
inline constexpr unfinished_line binary_unfinished{
    applog::ERROR, "push_decode_amf3: destructed before binary complete"};
inline constexpr unfinished_line array_unfinished{
    applog::ERROR, "push_decode_amf3: destructed before array complete"};
inline constexpr unfinished_line object_unfinished{
    applog::ERROR, "push_decode_amf3: destructed before object complete"};
}  // namespace text

[[noreturn]] void fail(const char* text);
// The assertion of a call on a complete decoder.
[[noreturn]] void fail_complete();

enum class traits_kind : std::int32_t { sealed = 0, dynamic = 1, externalizable = 2 };

// Shared between the traits table and the decoder reading the traits; the names are filled in
// as they arrive.
struct object_traits {
  stdx::const_string class_name;
  std::vector<stdx::const_string> members;
  traits_kind kind = traits_kind::sealed;
};

// The pieces of one string or byte array; joined once at the end, and only when there are two
// or more (a value that arrives in one piece keeps it as it is).
template <class Piece>
class piece_list {
 public:
  void add(Piece piece) {
    if (count_++ == 0) {
      first_ = std::move(piece);
      return;
    }
    if (rest_.empty()) rest_.push_back(first_);
    rest_.push_back(std::move(piece));
  }

  std::size_t size() const noexcept { return count_; }

  Piece join() {
    if (count_ <= 1) return count_ ? std::move(first_) : Piece();
    std::size_t size = 0;
    for (const Piece& p : rest_) size += p.size();
    if constexpr (std::is_same_v<Piece, stdx::binary>) {
      return stdx::binary::build(size, [&](std::uint8_t* out) {
        std::size_t at = 0;
        for (const Piece& p : rest_) {
          std::memcpy(out + at, p.data(), p.size());
          at += p.size();
        }
        return at;
      });
    } else {
      std::string text;
      text.reserve(size);
      for (const Piece& p : rest_) text += p.view();
      return Piece(std::move(text));
    }
  }

 private:
  Piece first_;
  std::vector<Piece> rest_;
  std::size_t count_ = 0;
};

// One per top-level value; every decoder of the value points at it.
struct decoder_state {
  decoder_state(bool store, exception_handler_base* handler, const amf3_decoder_limits& l)
      : store_objects(store), exception_handler(handler), limits(l) {}
  decoder_state(const decoder_state&) = delete;
  decoder_state& operator=(const decoder_state&) = delete;

  std::vector<stdx::const_string> strings;
  // Entries of `strings` still in pieces: a string value that arrived in several pieces is
  // joined only when a reference names it, since its pusher already has it.
  std::vector<std::pair<std::size_t, piece_list<stdx::const_string>>> unjoined;
  std::vector<std::shared_ptr<object_traits>> traits;
  // Kept values, or null placeholders (not kept, or still being read).
  std::vector<json::value> objects;
  const bool store_objects;
  exception_handler_base* const exception_handler;
  const amf3_decoder_limits limits;

  // Starts (in the current chunk) of the values that cannot be read straight from it: cut by
  // its end, or holding a stream object.
  std::vector<const char*> whole_cut;

  bool unfinished_logged = false;

  // Bytes of the value read before `origin`, a position in the current chunk.
  std::uint64_t base = 0;
  std::string::iterator origin;

  std::uint64_t offset(std::string::iterator pos) const {
    return base + static_cast<std::uint64_t>(pos - origin);
  }
  // Entry `index` of `strings`.  Requires index < strings.size().
  const stdx::const_string& string_at(std::size_t index) {
    for (auto i = unjoined.begin(); i != unjoined.end(); ++i) {
      if (i->first != index) continue;
      strings[index] = i->second.join();
      unjoined.erase(i);
      break;
    }
    return strings[index];
  }

  // Throws unless `need` more bytes fit in the message after `pos`.
  void check_room(std::uint64_t need, std::string::iterator pos) const {
    const std::uint64_t used = offset(pos);
    if (used > limits.max_message_bytes || need > limits.max_message_bytes - used)
      fail(text::too_long);
  }

  // A decoder of the value dropped before its part was complete (`what` says which part;
  // `pusher`, possibly null, is the part's).  Such a message was refused or cut off: the
  // outermost unfinished part is named once, at its line's level, and the pushers handed out go
  // quietly.  A line for each level would let a few bytes of nesting write a thousand lines.
  void left_unfinished(const text::unfinished_line& what, const value_pusher& pusher);

  // Runs one push into a pusher.  An exception from it is logged at WARNING with the decoder's
  // prefix and given to the exception handler; swallowed when the handler says so, else thrown
  // on.
  template <class F>
  void guarded(F&& push);
};

class decoder_base {
 public:
  explicit decoder_base(decoder_state* state) : state_(state) {}
  decoder_base(const decoder_base&) = delete;
  decoder_base& operator=(const decoder_base&) = delete;
  virtual ~decoder_base() = default;

  virtual void push_input(decoder_input_type& in) = 0;
  // The pusher of the value, or null while it is not known yet (an object before its traits).
  virtual value_pusher get_value_pusher() const = 0;
  // The complete value: a string's text; a kept byte array, array or object (requires
  // store_objects and completion); a value decoder's scalar or its sub-decoder's value.
  virtual json::value get_complete_value() const = 0;

  bool complete() const noexcept { return complete_; }

 protected:
  decoder_state* const state_;
  bool complete_ = false;
};

// Told the pusher of a value as soon as it is known (the caller's value callback for the top
// level; an array or object pushing its element or member otherwise).
class value_sink {
 public:
  virtual void value_known(const value_pusher& pusher) = 0;

 protected:
  ~value_sink() = default;
};

// One value: marker, then a scalar read here or a sub-decoder for the rest.
class value_decoder final : public decoder_base {
 public:
  // `depth`: arrays and objects around this value.
  value_decoder(decoder_state* state, value_sink* sink, std::uint32_t depth)
      : decoder_base(state), sink_(sink), depth_(depth) {}
  ~value_decoder() override;

  void push_input(decoder_input_type& in) override;
  value_pusher get_value_pusher() const override;
  json::value get_complete_value() const override;

  // From an object sub-decoder: its pusher is known (its traits are read).
  void announce(const value_pusher& pusher);

 private:
  void start(decoder_input_type& in);
  // The value straight from the chunk when it lies wholly in it (see decode_whole).
  bool read_whole(decoder_input_type& in);
  void push_number(decoder_input_type& in);
  void set_complete(const value_pusher& v);
  void fire();

  boost::optional<value_pusher> value_;
  value_sink* sink_;
  std::unique_ptr<decoder_base> sub_;
  // The marker and bytes of an integer or double being read.
  std::uint8_t number_[9];
  std::uint8_t number_size_ = 0;
  const std::uint32_t depth_;
};

// A string value (with a pusher) or a class or member name (without).
class string_decoder final : public decoder_base {
 public:
  string_decoder(decoder_state* state, boost::optional<string_pusher> pusher)
      : decoder_base(state), pusher_(std::move(pusher)) {}
  ~string_decoder() override;

  void push_input(decoder_input_type& in) override;
  value_pusher get_value_pusher() const override;
  json::value get_complete_value() const override;
  // Requires complete().
  const stdx::const_string& complete_string() const;

 private:
  void push(const stdx::const_string& piece);
  void finish();

  boost::optional<string_pusher> pusher_;
  json::amf3::uint_decoder length_decoder_;
  std::uint32_t length_ = 0;
  piece_list<stdx::const_string> pieces_;
  stdx::const_string complete_string_;
  // The text was left in pieces in the string table, at this index.
  bool unjoined_ = false;
  std::size_t table_index_ = 0;
};

class binary_decoder final : public decoder_base {
 public:
  explicit binary_decoder(decoder_state* state) : decoder_base(state) {}
  ~binary_decoder() override;

  void push_input(decoder_input_type& in) override;
  value_pusher get_value_pusher() const override { return pusher_; }
  json::value get_complete_value() const override;

 private:
  void finish();

  binary_pusher pusher_;
  json::amf3::uint_decoder length_decoder_;
  std::uint32_t length_ = 0;
  piece_list<stdx::binary> pieces_;
  stdx::binary bytes_;
};

class array_decoder final : public decoder_base, value_sink {
 public:
  array_decoder(decoder_state* state, std::uint32_t depth) : decoder_base(state), depth_(depth) {}
  ~array_decoder() override;

  void push_input(decoder_input_type& in) override;
  value_pusher get_value_pusher() const override { return pusher_; }
  json::value get_complete_value() const override;

 private:
  void value_known(const value_pusher& pusher) override;
  void push_reference(std::uint32_t index);
  void finish();

  std::size_t index_ = 0;
  array_pusher pusher_;
  std::optional<value_decoder> element_;
  json::amf3::uint_decoder length_decoder_;
  std::uint32_t length_ = 0;
  bool associative_read_ = false;
  std::vector<json::value> built_;
  // The kept array (inline and complete, or referenced).
  json::value kept_;
  const std::uint32_t depth_;
};

// The header and traits of an object: a reference to a kept object, a traits reference, or
// inline traits with their class name and sealed names.
class traits_decoder {
 public:
  explicit traits_decoder(decoder_state* state) : state_(state) {}

  // As decoder_base::push_input; the end-of-stream text is the object decoder's.
  void push_input(decoder_input_type& in);
  bool complete() const noexcept { return complete_; }
  bool is_reference() const noexcept { return is_reference_; }
  const json::value& referenced() const noexcept { return referenced_; }
  const std::shared_ptr<object_traits>& traits() const noexcept { return traits_; }
  // The object-table index of an inline object.
  std::size_t index() const noexcept { return index_; }

 private:
  // The first name is the class name, the others are sealed member names.
  void add_name(const stdx::const_string& name);

  decoder_state* const state_;
  json::amf3::uint_decoder length_decoder_;
  std::uint32_t names_left_ = 0;
  bool class_read_ = false;
  bool is_reference_ = false;
  bool complete_ = false;
  json::value referenced_;
  std::shared_ptr<object_traits> traits_;
  std::optional<string_decoder> name_;
  std::size_t index_ = 0;
};

class object_decoder final : public decoder_base {
 public:
  // `owner` is told the object's pusher as soon as the traits are read.
  object_decoder(decoder_state* state, value_decoder* owner, std::uint32_t depth)
      : decoder_base(state), traits_decoder_(state), owner_(owner), depth_(depth) {}
  ~object_decoder() override;

  void push_input(decoder_input_type& in) override;
  value_pusher get_value_pusher() const override;
  json::value get_complete_value() const override;

  // What follows the traits.
  class internal_base {
   public:
    virtual ~internal_base() = default;
    virtual void push_input(object_decoder& owner, decoder_input_type& in) = 0;
    // The string, binary, array or object pusher of what follows the traits.
    virtual value_pusher pusher() const = 0;
  };

  decoder_state* state() const noexcept { return state_; }
  std::uint32_t depth() const noexcept { return depth_; }
  // Completion from the internal part: keeps `v` (when objects are kept) at the object's index.
  void finish(json::value v);

 private:
  void start_internal();

  traits_decoder traits_decoder_;
  value_decoder* const owner_;
  boost::optional<value_pusher> pusher_;
  json::value complete_value_;
  std::unique_ptr<internal_base> internal_;
  const std::uint32_t depth_;
};

std::unique_ptr<object_decoder::internal_base> make_stream_string(object_decoder& owner);
std::unique_ptr<object_decoder::internal_base> make_stream_binary(object_decoder& owner);
std::unique_ptr<object_decoder::internal_base> make_stream_array(object_decoder& owner);
std::unique_ptr<object_decoder::internal_base> make_members(object_decoder& owner,
                                                            std::shared_ptr<object_traits> traits);

// The address of the next unread byte.  Requires data non-null.
inline const char* position(const decoder_input_type& in) {
  return in.data->data() + (in.pos - in.data->begin());
}

// Feeds the bytes left in the chunk to `u29` until it completes; advances `pos`.
inline void feed(json::amf3::uint_decoder& u29, decoder_input_type& in) {
  const char* p = position(in);
  in.pos += u29.feed(p, in.data->data() + in.data->size()) - p;
}

// Reads a length or reference header that may be split across chunks.  Returns false, with the
// chunk marked as used up, while more bytes are needed.
inline bool feed_header(json::amf3::uint_decoder& u29, decoder_input_type& in) {
  if (in.pos != in.data->end()) {
    feed(u29, in);
    if (u29.complete) return true;
  }
  in.data = nullptr;
  return false;
}

// Reads a whole string (a value's body after its marker, or a name) when its header and all its
// bytes are in the chunk, with the same checks and table rules as string_decoder; returns false,
// consuming nothing, when the chunk ends first.
bool read_whole_string(decoder_state& state, decoder_input_type& in, stdx::const_string& out);

// Decodes the whole value at `pos` (marker included; `depth` as for its value decoder) straight
// into `out` when it lies wholly in the chunk, with the checks, errors and table entries of the
// decoders; returns false, leaving `pos` and the tables as they were, when the chunk ends first
// or the value holds a stream object.
bool decode_whole(decoder_state& state, decoder_input_type& in, std::uint32_t depth,
                  json::value& out);

// Logs at WARNING "amf3: invalid data:" and up to 16 bytes from `at` in hexadecimal.
void log_invalid_data(const char* at, const char* end);

// Takes the next piece of at most `remaining` bytes from the input and lowers `remaining`:
// the caller's whole chunk without a copy when it lies wholly inside, else a copy.  Requires
// bytes left in the chunk and remaining > 0.
stdx::const_string take_text(decoder_state& state, decoder_input_type& in,
                             std::uint32_t& remaining);
stdx::binary take_bytes(decoder_state& state, decoder_input_type& in, std::uint32_t& remaining);

template <class F>
void decoder_state::guarded(F&& push) {
  guarded_push(text::prefix, exception_handler, std::forward<F>(push));
}

}  // namespace json::detail::amf3
