#include "json/json_decoder.hpp"

#include <algorithm>
#include <bit>
#include <boost/lexical_cast.hpp>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "json/block_cache.hpp"
#include "platform/text.hpp"

namespace json {

namespace {

const char kPrefix[] = "push_decode_json: ";

const char kValuePrematureEnd[] = "json value decoder failed (premature end)";
const char kInvalidValue[] = "json value decoder failed (invalid json value)";
const char kCloseQuotes[] = "json string decoder failed (close quotes expected)";
const char kOpenQuotes[] = "json string decoder failed (open quotes expected)";
const char kBadUnicodeEscape[] = "json string decoder failed (invalid unicode escape)";
const char kCloseBracket[] = "json array decoder failed (close bracket expected)";
const char kCloseBrace[] = "json object decoder failed (close brace expected)";
const char kTooDeep[] = "json decoder failed (nesting too deep)";
const char kInvalidData[] = "json: invalid data:";

const char kValueUnknown[] = "push_decode_json: destructed before value known";
const char kStringIncomplete[] = "push_decode_json: destructed before string complete";
const char kArrayIncomplete[] = "push_decode_json: destructed before array complete";
const char kObjectIncomplete[] = "push_decode_json: destructed before object complete";

inline bool is_space(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u == 0x20 || (u >= 0x09 && u <= 0x0D);
}

// Ends a number or literal (the byte itself is left for the container).
inline bool ends_token(char c) { return c == ',' || c == ']' || c == '}' || is_space(c); }

inline int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr std::uint32_t kReplacement = 0xFFFD;

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_number_start(char c) { return c == '-' || is_digit(c); }
bool has_real_mark(std::string_view t) { return t.find_first_of(".eE") != std::string_view::npos; }

// The value of the unsigned real [p, e) (digits(.digits)?([eE][+-]?digits)?, checked) when it
// can be computed with one exact operation: its digits make an integer m of at most 2^53 and its
// decimal exponent k is within 22, so that m and 10^|k| are exact doubles and m * 10^k (or
// m / 10^-k) is rounded once, correctly.  Most reals of a message (prices, scores, times) are
// such; the others are left to from_chars.
bool exact_real(const char* p, const char* e, double& r) {
  static constexpr double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                       1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                       1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  constexpr int kMaxDigits = 19;  // cannot overflow 64 bits
  constexpr int kMaxPower = 22;
  std::uint64_t m = 0;
  int digits = 0;
  int k = 0;
  for (; p != e && is_digit(*p); ++p, ++digits) m = m * 10 + static_cast<unsigned>(*p - '0');
  if (p != e && *p == '.') {
    for (++p; p != e && is_digit(*p); ++p, ++digits, --k)
      m = m * 10 + static_cast<unsigned>(*p - '0');
  }
  if (digits > kMaxDigits) return false;
  if (p != e) {  // the exponent
    ++p;
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    if (e - p > 3) return false;
    int x = 0;
    for (; p != e; ++p) x = x * 10 + (*p - '0');
    k += negative ? -x : x;
  }
  if (m > std::uint64_t{1} << 53 || k < -kMaxPower || k > kMaxPower) return false;
  r = k < 0 ? double(m) / kPowers[-k] : double(m) * kPowers[k];
  return true;
}

// The value of a plain JSON number token [p, e) (not empty), read in one pass:
// -?digits as an exact 64-bit integer, -?digits(.digits)?([eE][+-]?digits)? with a fraction or an
// exponent as a correctly rounded real.  False for any other form and for a number out of range;
// the general path then reads the token by lexical_cast's rules, and reports its errors.
bool plain_number(const char* p, const char* e, value& v) {
  const bool negative = *p == '-';
  const char* const q = p + negative;
  const char* d = q;
  std::uint64_t n = 0;
  while (d != e && is_digit(*d)) n = n * 10 + static_cast<unsigned>(*d++ - '0');
  if (d == q) return false;
  if (d == e) {
    // Up to 18 digits cannot overflow; longer runs (leading zeros, or near the limits) are
    // checked by from_chars.
    constexpr std::ptrdiff_t kExactDigits = 18;
    if (d - q <= kExactDigits) {
      const auto i = static_cast<std::int64_t>(n);
      v = value(negative ? -i : i);
      return true;
    }
    std::int64_t i = 0;
    const auto r = std::from_chars(p, e, i);
    if (r.ec != std::errc() || r.ptr != e) return false;
    v = value(i);
    return true;
  }
  const auto digits = [e](const char* s) {
    while (s != e && is_digit(*s)) ++s;
    return s;
  };
  if (*d == '.') {
    const char* const f = digits(d + 1);
    if (f == d + 1) return false;
    d = f;
  }
  if (d != e && (*d == 'e' || *d == 'E')) {
    const char* x = d + 1;
    if (x != e && (*x == '+' || *x == '-')) ++x;
    const char* const y = digits(x);
    if (y == x) return false;
    d = y;
  }
  if (d != e) return false;
  double r = 0;
  if (!exact_real(q, e, r)) {
    const auto result = std::from_chars(q, e, r);
    if (result.ec != std::errc() || result.ptr != e) return false;
  }
  v = value(negative ? -r : r);
  return true;
}

// The value of a literal or plain number token; false for any other token (an error, or a
// number that needs lexical_cast's rules), which the general path then reads.
bool is_word(std::string_view t, const char (&word)[5]) {
  return t.size() == 4 && std::memcmp(t.data(), word, 4) == 0;
}

bool plain_token_value(std::string_view t, value& v) {
  if (t.empty()) return false;
  switch (t[0]) {
    case 'n':
      if (!is_word(t, "null")) return false;
      v = value();
      return true;
    case 't':
      if (!is_word(t, "true")) return false;
      v = value(true);
      return true;
    case 'f':
      if (t.size() != 5 || std::memcmp(t.data(), "false", 5) != 0) return false;
      v = value(false);
      return true;
  }
  if (!is_number_start(t[0])) return false;
  return plain_number(t.data(), t.data() + t.size(), v);
}

// The first quotation mark or backslash in [p, e), or e.  Most texts of a message are short, so
// the first bytes are looked at here, 16 at a time; a long text goes on with memchr.
const char* find_quote_or_backslash(const char* p, const char* e) {
  const char* const stop = e - p > 64 ? p + 64 : e;
#if defined(__SSE2__)
  const __m128i quotes = _mm_set1_epi8('"');
  const __m128i backslashes = _mm_set1_epi8('\\');
  for (; stop - p >= 16; p += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const int hits = _mm_movemask_epi8(
        _mm_or_si128(_mm_cmpeq_epi8(bytes, quotes), _mm_cmpeq_epi8(bytes, backslashes)));
    if (hits != 0) return p + __builtin_ctz(static_cast<unsigned>(hits));
  }
#endif
  for (; p != stop; ++p)
    if (*p == '"' || *p == '\\') return p;
  if (p == e) return e;
  const char* quote = static_cast<const char*>(std::memchr(p, '"', e - p));
  if (quote == nullptr) quote = e;
  const char* const backslash = static_cast<const char*>(std::memchr(p, '\\', quote - p));
  return backslash != nullptr ? backslash : quote;
}

// Keys up to this length share storage with equal keys read before.
constexpr std::size_t kCachedKeyLength = 64;
// Strings up to this length do too; longer ones (paths, names, encoded data) rarely repeat.
constexpr std::size_t kCachedStringLength = 32;

// What a text read is: keys repeat in every object of a message, short strings only sometimes.
enum class text_use : std::uint8_t { key, string };

}  // namespace

// Recently read short texts (object keys and short strings), so that equal texts share one
// immutable storage: a message repeats its keys in every object, and often short values (kinds,
// states, names of methods), and a repeat then costs a reference count instead of an allocation.
// Nobody can tell: the texts are equal and never change.  A fixed number of slots and a length
// cap, so hostile input cannot make it grow.
class decoder_texts {
 public:
  decoder_texts() = default;
  ~decoder_texts() {
    // Only the used slots: a decoder lives for one message, and a small one fills a few.
    for (std::size_t word = 0; word < kSlots / 64; ++word) {
      for (std::uint64_t bits = used_[word]; bits != 0; bits &= bits - 1) {
        const std::size_t i = word * 64 + static_cast<std::size_t>(std::countr_zero(bits));
        refund(i);
        std::destroy_at(slot(i));
      }
    }
  }
  decoder_texts(const decoder_texts&) = delete;
  decoder_texts& operator=(const decoder_texts&) = delete;

  // `text` as a shared string: the cached one when equal, else a new one that takes over
  // `text`'s buffer (leaving `text` empty).  Texts longer than the use's cap are not cached.
  stdx::const_string get(std::string& text, text_use use) {
    if (text.size() > max_length(use)) return stdx::const_string(text);
    return lookup(text, [&] { return stdx::const_string(text); });
  }
  stdx::const_string get(std::string_view text, text_use use) {
    if (text.size() > max_length(use)) return stdx::const_string(text);
    return lookup(text, [&] { return stdx::const_string(text); });
  }

 private:
  // 64 sets of two slots: the few dozen texts a message repeats rarely meet three in one set
  // (which would drive each other out at every object of the message).
  static constexpr std::size_t kWays = 2;
  static constexpr std::size_t kSetBits = 6;
  static constexpr std::size_t kSlots = kWays << kSetBits;
  // A cached text's copies are paid for in batches of shares, so that a repeat costs no atomic
  // operation of its own.  The batches double from one share up to this many, so that a text
  // read once (a name, an identifier) costs one operation, as a plain copy does.
  static constexpr std::uint32_t kMaxPrepaidCopies = 256;
  // The first bytes of each cached text are kept here too, so that a repeat is recognised
  // without reaching into the text's storage.
  static constexpr std::size_t kKeptBytes = 32;

  static std::size_t max_length(text_use use) {
    return use == text_use::key ? kCachedKeyLength : kCachedStringLength;
  }

  bool used(std::size_t i) const { return (used_[i / 64] >> (i % 64) & 1) != 0; }
  void set_used(std::size_t i, bool on) {
    const std::uint64_t bit = std::uint64_t{1} << (i % 64);
    used_[i / 64] = on ? used_[i / 64] | bit : used_[i / 64] & ~bit;
  }
  stdx::const_string* slot(std::size_t i) {
    return std::launder(
        reinterpret_cast<stdx::const_string*>(slots_ + i * sizeof(stdx::const_string)));
  }
  // The cached text of slot i, from the kept bytes when they hold all of it.
  std::string_view text_of(std::size_t i) {
    if (length_[i] <= kKeptBytes) return std::string_view(kept_[i], length_[i]);
    return slot(i)->view();
  }

  // A hash of the length and the first and last bytes: cheap (one multiplication after the
  // loads), and enough to spread the keys of a message.  Its top bits choose the set, the bits
  // below them tag the slot.
  static std::uint64_t hash_of(std::string_view t) {
    const std::size_t n = t.size();
    const char* const p = t.data();
    std::uint64_t a = n, b = 0;
    if (n >= 8) {
      b = load8(p);
      a ^= load8(p + n - 8);
    } else if (n >= 4) {
      b = load4(p) | std::uint64_t{load4(p + n - 4)} << 32;
    } else if (n > 0) {
      b = static_cast<unsigned char>(p[0]) | static_cast<unsigned char>(p[n / 2]) << 8 |
          static_cast<unsigned char>(p[n - 1]) << 16;
    }
    return (b ^ (a * 0xC2B2AE3D27D4EB4Fu) ^ (a >> 29)) * 0x9E3779B97F4A7C15u;
  }
  // Equality of two texts; those up to 16 bytes are compared here with a few loads.
  static bool same_text(std::string_view a, std::string_view b) {
    const std::size_t n = a.size();
    if (n != b.size()) return false;
    const char* const p = a.data();
    const char* const q = b.data();
    if (n >= 8 && n <= 16) return load8(p) == load8(q) && load8(p + n - 8) == load8(q + n - 8);
    if (n >= 4 && n < 8) return load4(p) == load4(q) && load4(p + n - 4) == load4(q + n - 4);
    if (n < 4) {
      for (std::size_t k = 0; k < n; ++k)
        if (p[k] != q[k]) return false;
      return true;
    }
    return std::memcmp(p, q, n) == 0;
  }

  static std::uint64_t load8(const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }
  static std::uint32_t load4(const char* p) {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  }

  template <class Make>
  stdx::const_string lookup(std::string_view text, Make make) {
    const std::uint64_t h = hash_of(text);
    const std::size_t first = static_cast<std::size_t>(h >> (64 - kSetBits)) * kWays;
    const auto tag = static_cast<std::uint32_t>(h >> 16);
    for (std::size_t i = first; i != first + kWays && used(i); ++i)
      if (tag_[i] == tag && same_text(text_of(i), text)) return copy_of(i);
    // A set's used slots come first, newest first: the oldest text leaves.
    const std::size_t last = first + kWays - 1;
    if (used(last)) {
      refund(last);
      std::destroy_at(slot(last));
      set_used(last, false);
    }
    for (std::size_t i = last; i != first; --i) {
      if (!used(i - 1)) continue;
      std::construct_at(slot(i), std::move(*slot(i - 1)));
      std::destroy_at(slot(i - 1));
      tag_[i] = tag_[i - 1];
      prepaid_[i] = prepaid_[i - 1];
      batch_[i] = batch_[i - 1];
      length_[i] = length_[i - 1];
      std::memcpy(kept_[i], kept_[i - 1], kKeptBytes);
      set_used(i, true);
      set_used(i - 1, false);
    }
    const std::size_t n = text.size();
    std::memcpy(kept_[first], text.data(), std::min(n, kKeptBytes));  // before make() takes it
    std::construct_at(slot(first), make());
    tag_[first] = tag;
    prepaid_[first] = 0;
    batch_[first] = 0;
    length_[first] = static_cast<std::uint32_t>(n);
    set_used(first, true);
    return copy_of(first);
  }

  stdx::const_string copy_of(std::size_t i) {
    if (prepaid_[i] == 0) {
      batch_[i] = batch_[i] == 0 ? 1 : std::min(batch_[i] * 2, kMaxPrepaidCopies);
      slot(i)->prepay(batch_[i]);
      prepaid_[i] = batch_[i];
    }
    --prepaid_[i];
    return slot(i)->prepaid_copy();
  }
  // Gives back the shares of slot i not handed out.
  void refund(std::size_t i) {
    if (prepaid_[i] != 0) slot(i)->refund(prepaid_[i]);
    prepaid_[i] = 0;
  }

  // Raw slots, constructed on first use, and what each holds: a decoder of a small message pays
  // for none of them.
  alignas(stdx::const_string) unsigned char slots_[kSlots * sizeof(stdx::const_string)];
  std::uint64_t used_[kSlots / 64] = {};
  std::uint32_t tag_[kSlots];
  std::uint32_t prepaid_[kSlots];  // shares bought and not yet handed out
  std::uint32_t batch_[kSlots];    // the size of the slot's last batch
  std::uint32_t length_[kSlots];
  char kept_[kSlots][kKeptBytes];
};

// Named rather than anonymous: the stream's spares and leases (classes of the header) hold a
// decoder, and a unity build would see them hold a type of no linkage.
namespace push_decoding {

// Puts a few members in key order, equal keys in the order read, so that the map takes them as
// they come: its general sort would first allocate a buffer, for the handful of members most
// objects of a message have.
template <class It>
void order_few_members(It first, It last) {
  constexpr std::ptrdiff_t kFew = 16;
  if (last - first > kFew) return;
  const object_type::key_compare less;
  const auto by_key = [&less](const auto& a, const auto& b) { return less(a.first, b.first); };
  for (It i = first; i != last; ++i) {
    if (i == first || !by_key(*i, *(i - 1))) continue;
    std::rotate(std::upper_bound(first, i, *i, by_key), i, i + 1);
  }
}

// One value being read.  A value begins as `value` (looking for its first byte, or collecting a
// number or literal) and turns into a string, array or object frame at its opening byte.
//
// A string, array or object begun in the current call is built directly as a json::value
// (`direct`): nobody can see it before it is handed over, and most values of a message begin and
// end inside one chunk, so they never need pushers of their own.  One still open when the chunk
// ends gets its pusher then, with what it holds so far pushed into it, and is handed over.
enum class frame_kind : std::uint8_t { value, string, array, object };
// How a value reaches its parent.
enum class link : std::uint8_t { top, element, member, key };

struct frame {
  frame(frame_kind k, link l) : kind(k), how(l) {}

  frame_kind kind;
  link how;
  bool started = false;    // opening byte consumed
  bool announced = false;  // its pusher was handed to the callback or the parent
  bool direct = true;      // still built as a value, without a pusher
  // string frames
  std::uint8_t escape_length = 0;
  char escape[6] = {};             // an escape sequence that began but is not finished
  std::uint16_t pending_high = 0;  // a high surrogate waiting for its low half
  // object frames
  bool has_key = false;
  bool key_complete = false;
  std::string key;  // a key read by its own frame, so far
  // The complete key, until its member is handed over (optional: a frame that holds none makes
  // no share of the process-wide empty string).
  std::optional<stdx::const_string> key_text;
  // value frames: the number or literal so far; direct string frames: the text so far
  std::string token;
  // direct array and object frames: where their elements or members begin in the decoder's
  // value stacks
  std::size_t first = 0;
  // frames that are no longer direct
  value_pusher pusher;
};

class json_push_decoder {
 public:
  json_push_decoder(detail::exception_handler_base* handler, value_callback callback,
                    std::shared_ptr<decoder_texts> texts)
      : handler_(handler), callback_(std::move(callback)), texts_(std::move(texts)) {
    start();
  }
  // One of a stream's decoders, calling `callback` for each value it reads.
  json_push_decoder(std::shared_ptr<const value_callback> callback,
                    std::shared_ptr<decoder_texts> texts)
      : handler_(nullptr), stream_callback_(std::move(callback)), texts_(std::move(texts)) {
    start();
  }

  // A value dropped unfinished is a message refused or cut off.  The outermost open value says
  // what was left, once, and the pushers handed out go quietly: a line for each level would let
  // a few kilobytes of brackets write a thousand lines.
  ~json_push_decoder() {
    if (stack_.empty()) return;
    TD_LOG(applog::ERROR) << unfinished_text(stack_.front());
    for (const frame& f : stack_) f.pusher.abandon();
  }

  json_push_decoder(const json_push_decoder&) = delete;
  json_push_decoder& operator=(const json_push_decoder&) = delete;

  // Its value complete and nothing left over (a top-level number ended by the end of the stream
  // keeps its frame, which its destruction reports).
  bool reusable() const { return complete_ && stack_.empty(); }
  // Makes a reusable stream's decoder read a new value, keeping its storage.
  void restart() {
    TD_ASSERT(stream_callback_ && reusable() && values_.empty() && members_.empty());
    complete_ = false;
    handed_over_ = false;
    stack_.emplace_back(frame_kind::value, link::top);
  }

  void push_input(decoder_input_type& in) {
    if (complete_) TD_ASSERT(!"push_input called on complete stream");
    if (in.data == nullptr) {
      end_of_stream();
      return;
    }
    end_ = in.data->end();
    for (;;) {
      if (stack_.empty()) {
        complete_ = true;
        return;
      }
      bool progress = false;
      switch (stack_.back().kind) {
        case frame_kind::value:
          progress = step_value(in);
          break;
        case frame_kind::string:
          progress = step_string(in);
          break;
        case frame_kind::array:
          progress = step_array(in);
          break;
        case frame_kind::object:
          progress = step_object(in);
          break;
      }
      if (!progress) {
        in.data = nullptr;
        announce_open_values();
        return;
      }
    }
  }

 private:
  // What an unfinished value `f` lacks.
  static const char* unfinished_text(const frame& f) {
    if (f.kind == frame_kind::value || (f.how != link::key && !f.announced)) return kValueUnknown;
    if (f.kind == frame_kind::string) return kStringIncomplete;
    if (f.kind == frame_kind::array) return kArrayIncomplete;
    return kObjectIncomplete;
  }

  void start() {
    // A few levels at once: a message's first object and its members would otherwise grow the
    // stack one reallocation at a time.
    stack_.reserve(8);
    stack_.emplace_back(frame_kind::value, link::top);
  }

  // ---- value: first byte, or a number or literal ----

  bool step_value(decoder_input_type& in) {
    frame& f = stack_.back();
    auto& pos = in.pos;
    if (f.token.empty()) {
      while (pos != end_ && is_space(*pos)) ++pos;
      if (pos == end_) return false;
      if (*pos == '"') {
        f.kind = frame_kind::string;
        return true;
      }
      if (open_container(f, *pos)) return true;
    }
    const auto start = pos;
    while (pos != end_ && !ends_token(*pos)) ++pos;
    f.token.append(start, pos);
    if (pos == end_) return false;
    finish_token();
    return true;
  }

  // Turns value frame `f` into an array or object frame when `c` opens one.
  bool open_container(frame& f, char c) {
    if (c != '[' && c != '{') return false;
    enter_container();
    f.kind = c == '[' ? frame_kind::array : frame_kind::object;
    f.first = c == '[' ? values_.size() : members_.size();
    return true;
  }

  // A frame for the value at `c` that read_inline() left: a container's frame opens at once.
  void push_value_frame(link how, char c) {
    open_container(stack_.emplace_back(frame_kind::value, how), c);
  }

  void enter_container() {
    if (depth_ == json_max_depth) throw parse_error(kTooDeep);
    ++depth_;
  }

  // Classifies the token of the top frame and completes it.
  void finish_token() { complete_with(token_value(stack_.back().token)); }

  static value token_value(std::string_view t) {
    if (t.empty()) throw parse_error(kValuePrematureEnd);
    value v;
    if (plain_token_value(t, v)) return v;
    if (is_number_start(t[0])) {
      // Not a plain number (plain_token_value read those): lexical_cast's rules decide.
      if (has_real_mark(t)) return value(boost::lexical_cast<double>(std::string(t)));
      return value(boost::lexical_cast<std::int64_t>(std::string(t)));
    }
    log_invalid_data(t);
    throw parse_error(kInvalidValue);
  }

  static void log_invalid_data(std::string_view t) {
    static const char digits[] = "0123456789abcdef";
    std::string dump = kInvalidData;
    for (std::size_t i = 0; i < t.size() && i < 16; ++i) {
      const auto b = static_cast<unsigned char>(t[i]);
      dump += ' ';
      dump += digits[b >> 4];
      dump += digits[b & 0xF];
    }
    TD_LOG(applog::WARNING) << dump;
  }

  // ---- string ----

  bool step_string(decoder_input_type& in) {
    const std::size_t index = stack_.size() - 1;
    frame& f = stack_[index];
    auto& pos = in.pos;
    if (pos == end_) return false;
    if (!f.started) {
      if (*pos != '"') throw parse_error(kOpenQuotes);
      ++pos;
      f.started = true;
    }
    const bool is_key = f.how == link::key;
    std::string* key = is_key ? &stack_[index - 1].key : nullptr;

    const char* const base = in.data->data();
    const char* p = base + (pos - in.data->begin());
    const char* const e = base + in.data->size();

    // A chunk wholly inside the string moves on without a copy.
    if (f.escape_length == 0 && f.pending_high == 0 && pos == in.data->begin() &&
        (is_key || !f.direct) && std::memchr(p, '"', e - p) == nullptr &&
        std::memchr(p, '\\', e - p) == nullptr) {
      if (is_key) {
        if (key->empty()) {
          key->swap(*in.data);
        } else {
          key->append(p, e);
        }
        in.data->clear();
      } else {
        const stdx::const_string chunk(*in.data);  // swaps the text out of the caller's chunk
        push_chunk(f, chunk);
      }
      return false;
    }

    const char* quote = static_cast<const char*>(std::memchr(p, '"', e - p));
    if (quote == nullptr) quote = e;
    // Keys and direct strings collect in place; a pusher gets one chunk per call.
    std::string local;
    std::string& out = is_key ? *key : f.direct ? f.token : local;
    if (!is_key && !f.direct) out.reserve(static_cast<std::size_t>(quote - p) + 4);

    for (;;) {
      if (f.escape_length > 0) {
        p = continue_escape(f, p, e, out);
        if (f.escape_length > 0) break;  // the chunk ended inside the escape
        continue;
      }
      if (p == e) break;
      if (quote < p) {
        // An escaped quotation mark was consumed: find the next one.
        quote = static_cast<const char*>(std::memchr(p, '"', e - p));
        if (quote == nullptr) quote = e;
      }
      const char* backslash = static_cast<const char*>(std::memchr(p, '\\', quote - p));
      if (backslash == nullptr) backslash = quote;
      if (backslash != p) {
        flush_high(f, out);
        out.append(p, backslash);
        p = backslash;
      }
      if (p == e) break;
      if (*p == '"') {
        flush_high(f, out);
        pos = in.data->begin() + ((p + 1) - base);
        if (is_key) {
          stack_.pop_back();
          frame& parent = stack_.back();
          parent.key_text = texts_->get(parent.key, text_use::key);
          parent.key_complete = true;
          return true;
        }
        if (f.direct) {
          complete_with(value(texts_->get(f.token, text_use::string)));  // takes the text over
          return true;
        }
        if (!out.empty()) push_chunk(f, stdx::const_string(std::move(out)));
        const string_pusher sp = boost::get<string_pusher>(f.pusher.variant());
        detail::guarded_push(kPrefix, handler_, [&] { sp(); });
        complete_pushed();
        return true;
      }
      f.escape[0] = '\\';
      f.escape_length = 1;
      ++p;
    }
    pos = in.data->end();
    if (!is_key && !f.direct && !out.empty()) push_chunk(f, stdx::const_string(std::move(out)));
    return false;
  }

  // Moves bytes into the pending escape; translates it once whole.  Returns the new position.
  const char* continue_escape(frame& f, const char* p, const char* e, std::string& out) {
    while (p != e) {
      const char c = *p++;
      if (f.escape_length >= 2 && hex_digit(c) < 0) throw parse_error(kBadUnicodeEscape);
      f.escape[f.escape_length++] = c;
      if (f.escape_length == 2 && c != 'u') {
        flush_high(f, out);
        out.push_back(translate(c));
        f.escape_length = 0;
        return p;
      }
      if (f.escape_length == 6) {
        std::uint32_t v = 0;
        for (int i = 2; i < 6; ++i) v = v << 4 | static_cast<std::uint32_t>(hex_digit(f.escape[i]));
        f.escape_length = 0;
        append_code_unit(f, v, out);
        return p;
      }
    }
    return p;
  }

  static char translate(char c) {
    switch (c) {
      case 'b':
        return '\b';
      case 'f':
        return '\f';
      case 'n':
        return '\n';
      case 'r':
        return '\r';
      case 't':
        return '\t';
      default:
        return c;  // the quotation mark, the backslash, "/" and unknown letters give themselves
    }
  }

  static void append_code_unit(frame& f, std::uint32_t v, std::string& out) {
    if (v >= 0xD800 && v <= 0xDBFF) {
      flush_high(f, out);
      f.pending_high = static_cast<std::uint16_t>(v);
    } else if (v >= 0xDC00 && v <= 0xDFFF) {
      if (f.pending_high != 0) {
        platform::append_utf8(out, 0x10000 + ((f.pending_high - 0xD800u) << 10) + (v - 0xDC00));
        f.pending_high = 0;
      } else {
        platform::append_utf8(out, kReplacement);
      }
    } else {
      flush_high(f, out);
      platform::append_utf8(out, v);
    }
  }

  // A high surrogate not followed by its low half becomes U+FFFD.
  static void flush_high(frame& f, std::string& out) {
    if (f.pending_high == 0) return;
    platform::append_utf8(out, kReplacement);
    f.pending_high = 0;
  }

  void push_chunk(const frame& f, const stdx::const_string& chunk) {
    const string_pusher& sp = boost::get<string_pusher>(f.pusher.variant());
    detail::guarded_push(kPrefix, handler_, [&] { sp(chunk); });
  }

  // ---- array ----

  bool step_array(decoder_input_type& in) {
    frame& f = stack_.back();
    auto& pos = in.pos;
    if (!f.started) {
      ++pos;  // the "[" that made this frame
      f.started = true;
    }
    while (pos != end_ && (*pos == ',' || is_space(*pos))) ++pos;
    if (pos == end_) return false;
    if (*pos == ']') {
      ++pos;
      --depth_;
      if (f.direct) {
        complete_with(value(array_type(take_tail(values_, f.first))));
        return true;
      }
      const array_pusher ap = boost::get<array_pusher>(f.pusher.variant());
      detail::guarded_push(kPrefix, handler_, [&] { ap(); });
      complete_pushed();
      return true;
    }
    if (read_inline(in, link::element)) return true;
    push_value_frame(link::element, *pos);
    return true;
  }

  // ---- object ----

  bool step_object(decoder_input_type& in) {
    frame& f = stack_.back();
    auto& pos = in.pos;
    if (!f.started) {
      ++pos;  // the "{" that made this frame
      f.started = true;
    }
    while (pos != end_ && (*pos == ',' || *pos == ':' || is_space(*pos))) ++pos;
    if (pos == end_) return false;
    if (*pos == '}') {
      ++pos;
      --depth_;
      if (f.direct) {
        // A key that occurs twice keeps the later value.
        const auto from = members_.begin() + static_cast<std::ptrdiff_t>(f.first);
        order_few_members(from, members_.end());
        object_type o = object_type::from_unordered(std::make_move_iterator(from),
                                                    std::make_move_iterator(members_.end()),
                                                    stdx::keep_duplicate::last);
        members_.erase(from, members_.end());
        complete_with(value(std::move(o)));
        return true;
      }
      const object_pusher op = boost::get<object_pusher>(f.pusher.variant());
      detail::guarded_push(kPrefix, handler_, [&] { op(); });
      complete_pushed();
      return true;
    }
    // A member whose key and value both lie inside the chunk is read here at once.
    for (;;) {
      if (!(f.has_key && f.key_complete)) {
        if (!read_key_inline(f, in)) {
          f.has_key = true;
          f.key_complete = false;
          f.key.clear();
          stack_.emplace_back(frame_kind::string, link::key);
          return true;
        }
        while (pos != end_ && (*pos == ',' || *pos == ':' || is_space(*pos))) ++pos;
        if (pos == end_ || *pos == '}') return true;
      }
      if (!read_inline(in, link::member)) {
        push_value_frame(link::member, *pos);
        return true;
      }
      while (pos != end_ && (*pos == ',' || *pos == ':' || is_space(*pos))) ++pos;
      if (pos == end_ || *pos == '}') return true;
    }
  }

  // The items of `stack` from `first` on, removed from it.
  template <class T>
  static std::vector<T> take_tail(std::vector<T>& stack, std::size_t first) {
    if (first == 0) return std::exchange(stack, {});  // the outermost array takes the whole stack
    const auto from = stack.begin() + static_cast<std::ptrdiff_t>(first);
    std::vector<T> tail(std::make_move_iterator(from), std::make_move_iterator(stack.end()));
    stack.erase(from, stack.end());
    return tail;
  }

  // ---- values wholly inside the chunk ----
  //
  // A string without escapes, a literal or a plain number that begins and ends inside the chunk
  // is read in place, without a frame of its own; its frame would have built and handed over the
  // same value at the same moment.  Anything else (and every error) takes the general path,
  // which reads it again from the same position.

  bool read_inline(decoder_input_type& in, link how) {
    auto& pos = in.pos;
    const char* const p = pointer(in, pos);
    const char* const e = pointer(in, end_);
    if (*p == '"') {
      const char* const text = p + 1;
      const char* const quote = find_quote_or_backslash(text, e);
      if (quote == e) return false;
      const char* end = quote;
      value v;
      if (*quote == '"') {
        v = value(texts_->get(std::string_view(text, quote - text), text_use::string));
      } else {
        end = unescape_inline(text, quote, e);
        if (end == nullptr) return false;
        v = value(escaped_text());
      }
      pos += (end + 1) - p;
      deliver(how, std::move(v));
      return true;
    }
    if (*p == '[' || *p == '{') return false;
    const char* t = p;
    while (t != e && !ends_token(*t)) ++t;
    value v;
    if (t == e || !plain_token_value(std::string_view(p, t - p), v)) return false;
    pos += t - p;
    deliver(how, std::move(v));
    return true;
  }

  // The text of a string with escapes that ends inside the chunk, translated into escaped_ as a
  // string frame translates it.  `backslash` is its first escape.  Returns its closing quotation
  // mark, or null when the string or an escape runs past the chunk or an escape is invalid: the
  // general path then reads it, and reports the error with its frame in place.
  const char* unescape_inline(const char* text, const char* backslash, const char* e) {
    escaped_.assign(text, backslash);
    frame& f = escape_state_;
    f.pending_high = 0;
    for (const char* p = backslash;;) {
      if (*p == '"') {
        flush_high(f, escaped_);
        return p;
      }
      // An escape: "\", its letter, and four hex digits after a "u".
      const std::ptrdiff_t length = e - p >= 2 && p[1] == 'u' ? 6 : 2;
      if (e - p < length) return nullptr;
      for (std::ptrdiff_t i = 2; i < length; ++i)
        if (hex_digit(p[i]) < 0) return nullptr;
      f.escape[0] = '\\';
      f.escape_length = 1;
      p = continue_escape(f, p + 1, e, escaped_);
      const char* const next = find_quote_or_backslash(p, e);
      if (next == e) return nullptr;
      if (next != p) {
        flush_high(f, escaped_);
        escaped_.append(p, next);
      }
      p = next;
    }
  }

  // The text unescape_inline() left in escaped_.  A short one is copied, so that escaped_ keeps
  // its buffer for the next; a long one takes the buffer over instead of copying it.
  stdx::const_string escaped_text() {
    constexpr std::size_t kCopiedLength = 256;
    if (escaped_.size() <= kCopiedLength)
      return texts_->get(std::string_view(escaped_), text_use::string);
    return texts_->get(escaped_, text_use::string);
  }

  // An object key without escapes wholly inside the chunk, as its key frame would read it.
  bool read_key_inline(frame& f, decoder_input_type& in) {
    auto& pos = in.pos;
    const char* const p = pointer(in, pos);
    if (*p != '"') return false;
    const char* const text = p + 1;
    const char* const e = pointer(in, end_);
    const char* const quote = find_quote_or_backslash(text, e);
    if (quote == e || *quote != '"') return false;
    f.has_key = true;
    f.key_text = texts_->get(std::string_view(text, quote - text), text_use::key);
    f.key_complete = true;
    pos += (quote + 1) - p;
    return true;
  }

  static const char* pointer(const decoder_input_type& in, std::string::iterator i) {
    return in.data->data() + (i - in.data->begin());
  }

  // ---- completion and hand-over ----

  // The top frame's value is complete and built directly as `v`: drop the frame and hand `v` to
  // its parent (as a value while the parent is direct) or to the callback.
  void complete_with(value&& v) {
    const link how = stack_.back().how;
    stack_.pop_back();
    if (how == link::top) {
      hand_over(value_pusher(v));
      return;
    }
    deliver(how, std::move(v));
  }

  // Hands the complete value `v` to the top frame, its array or object.
  void deliver(link how, value&& v) {
    switch (how) {
      case link::top:
        return;
      case link::element: {
        frame& parent = stack_.back();
        if (parent.direct) {
          values_.push_back(std::move(v));
        } else {
          const array_pusher& ap = boost::get<array_pusher>(parent.pusher.variant());
          detail::guarded_push(kPrefix, handler_, [&] { ap.push_value(std::move(v)); });
        }
        return;
      }
      case link::member: {
        frame& parent = stack_.back();
        stdx::const_string key = std::move(*parent.key_text);
        parent.key_text.reset();
        if (parent.direct) {
          members_.emplace_back(std::move(key), std::move(v));
        } else {
          const object_pusher& op = boost::get<object_pusher>(parent.pusher.variant());
          std::pair<stdx::const_string, value_pusher> member(std::move(key), value_pusher(v));
          detail::guarded_push(kPrefix, handler_, [&] { op(std::move(member)); });
        }
        parent.has_key = false;  // the member is done: a key comes next
        return;
      }
      case link::key:
        return;
    }
  }

  // The top frame's pusher received its end (it was handed over when a chunk ended).
  void complete_pushed() {
    const link how = stack_.back().how;
    stack_.pop_back();
    if (how == link::member) stack_.back().has_key = false;
  }

  // Gives a direct frame its pusher, holding what the frame has read so far.
  void make_pusher(frame& f) {
    f.direct = false;
    switch (f.kind) {
      case frame_kind::string: {
        const string_pusher sp;
        if (!f.token.empty()) sp(stdx::const_string(f.token));
        f.pusher = sp;
        return;
      }
      case frame_kind::array: {
        const array_pusher ap;
        for (std::size_t i = f.first; i < values_.size(); ++i) ap.push_value(std::move(values_[i]));
        values_.resize(f.first);
        f.pusher = ap;
        return;
      }
      case frame_kind::object: {
        const object_pusher op;
        for (std::size_t i = f.first; i < members_.size(); ++i)
          op(std::make_pair(std::move(members_[i].first), value_pusher(members_[i].second)));
        members_.resize(f.first);
        f.pusher = op;
        return;
      }
      case frame_kind::value:
        return;
    }
  }

  // Hands the top-level value's pusher to the callback, once: a lone decoder gives its callback
  // up with it, a stream's decoder keeps the stream's for the next value.
  void hand_over(const value_pusher& p) {
    if (stream_callback_) {
      if (handed_over_) return;
      handed_over_ = true;
      const std::shared_ptr<const value_callback> callback = stream_callback_;
      (*callback)(p);
      return;
    }
    value_callback callback = std::move(callback_);
    callback_ = nullptr;
    if (callback) callback(p);
  }

  // Hands the pusher of frame `i` to the callback or to its parent.
  void announce(std::size_t i) {
    frame& f = stack_[i];
    f.announced = true;
    switch (f.how) {
      case link::top: {
        hand_over(f.pusher);
        return;
      }
      case link::element: {
        const array_pusher& ap = boost::get<array_pusher>(stack_[i - 1].pusher.variant());
        detail::guarded_push(kPrefix, handler_, [&] { ap(f.pusher); });
        return;
      }
      case link::member: {
        frame& parent = stack_[i - 1];
        const object_pusher& op = boost::get<object_pusher>(parent.pusher.variant());
        std::pair<stdx::const_string, value_pusher> member(std::move(*parent.key_text), f.pusher);
        parent.key_text.reset();
        detail::guarded_push(kPrefix, handler_, [&] { op(std::move(member)); });
        return;
      }
      case link::key:
        return;
    }
  }

  // At the end of a chunk: the values begun in it that are still open get their pushers and are
  // handed over, innermost first, so that each pusher already carries what the chunk held of it.
  void announce_open_values() {
    // Innermost first: each direct container owns the tail of its value stack.
    for (auto f = stack_.rbegin(); f != stack_.rend(); ++f)
      if (f->direct && f->kind != frame_kind::value && f->how != link::key) make_pusher(*f);
    for (std::size_t i = stack_.size(); i-- > 0;) {
      const frame& f = stack_[i];
      if (f.announced || f.kind == frame_kind::value || f.how == link::key) continue;
      announce(i);
    }
  }

  void end_of_stream() {
    const frame& bottom = stack_.front();
    switch (bottom.kind) {
      case frame_kind::value:
        if (bottom.token.empty()) throw std::runtime_error(kValuePrematureEnd);
        finish_token();
        complete_ = true;
        return;
      case frame_kind::string:
        throw parse_error(kCloseQuotes);
      case frame_kind::array:
        throw std::runtime_error(kCloseBracket);
      case frame_kind::object:
        throw std::runtime_error(kCloseBrace);
    }
  }

  detail::exception_handler_base* const handler_;
  value_callback callback_;
  // A stream's decoder: the stream's callback, and whether the current value was handed to it.
  std::shared_ptr<const value_callback> stream_callback_;
  bool handed_over_ = false;
  std::vector<frame> stack_;
  // The elements and members read so far of the direct arrays and objects, innermost last.
  std::vector<value> values_;
  std::vector<object_type::value_type> members_;
  std::size_t depth_ = 0;                       // open arrays and objects
  const std::shared_ptr<decoder_texts> texts_;  // one decoder at a time uses them
  // The text of a string read by unescape_inline(), and the escape state it reads it with.
  std::string escaped_;
  frame escape_state_{frame_kind::string, link::top};
  std::string::iterator end_;
  bool complete_ = false;
};

// The input function: copies share the decoder and the exception handler.
struct push_input_fn {
  std::shared_ptr<detail::exception_handler_base> handler;
  std::shared_ptr<json_push_decoder> decoder;
  void operator()(decoder_input_type& in) const { decoder->push_input(in); }
};

}  // namespace push_decoding

using push_decoding::json_push_decoder;
using push_decoding::push_input_fn;

// The complete decoder kept for the stream's next value.
struct json_decoder_stream::spares {
  std::shared_ptr<const value_callback> callback;
  std::shared_ptr<decoder_texts> texts;
  std::unique_ptr<json_push_decoder> decoder;
};

// One value's decoder of a stream: back to the stream's spares once its value is complete (and
// the stream still wants one), else destroyed with the last copy of its input function.
class json_decoder_stream::lease {
 public:
  lease(std::unique_ptr<json_push_decoder> d, const std::shared_ptr<spares>& home)
      : decoder_(std::move(d)), home_(home) {}
  ~lease() {
    if (!decoder_->reusable()) return;
    if (std::shared_ptr<spares> home = home_.lock(); home && !home->decoder)
      home->decoder = std::move(decoder_);
  }
  lease(const lease&) = delete;
  lease& operator=(const lease&) = delete;

  void push_input(decoder_input_type& in) { decoder_->push_input(in); }

 private:
  std::unique_ptr<json_push_decoder> decoder_;
  std::weak_ptr<spares> home_;
};

json_decoder_stream::json_decoder_stream(value_callback callback,
                                         std::shared_ptr<decoder_texts> texts)
    : spares_(std::make_shared<spares>(
          spares{std::make_shared<const value_callback>(std::move(callback)), std::move(texts),
                 nullptr})) {}

json_decoder_stream::~json_decoder_stream() = default;

decoder_input_fn json_decoder_stream::next() {
  std::unique_ptr<json_push_decoder> d = std::move(spares_->decoder);
  if (d) {
    d->restart();
  } else {
    d = std::make_unique<json_push_decoder>(spares_->callback, spares_->texts);
  }
  return [l = std::allocate_shared<lease>(detail::cached_allocator<lease>(), std::move(d),
                                          spares_)](decoder_input_type& in) { l->push_input(in); };
}

std::shared_ptr<decoder_texts> make_decoder_texts() {
  // A large block: kept on the thread that frees it for the next one made there.
  return std::allocate_shared<decoder_texts>(detail::cached_allocator<decoder_texts>());
}

decoder_input_fn make_json_push_decoder(detail::exception_handler_base* handler,
                                        value_callback callback) {
  push_input_fn fn;
  fn.handler.reset(handler);
  fn.decoder =
      std::make_shared<json_push_decoder>(handler, std::move(callback), make_decoder_texts());
  return fn;
}

decoder_input_fn make_json_push_decoder(value_callback callback) {
  return make_json_push_decoder(nullptr, std::move(callback));
}

decoder_input_fn make_json_push_decoder(value_callback callback,
                                        std::shared_ptr<decoder_texts> texts) {
  push_input_fn fn;
  fn.decoder = std::make_shared<json_push_decoder>(nullptr, std::move(callback), std::move(texts));
  return fn;
}

}  // namespace json
