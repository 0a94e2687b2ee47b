/*
 * Turns json values into log text by walking them recursively into a string owned by a short-lived
 * `writer`, then sends that string to the stream in one insertion. The writer reads the stream's
 * settings once, when it is constructed, so one setup holds for the whole walk. At each container
 * `is_simple` picks the layout: simple ones go to the one-line writers, the others to the writers
 * that can break lines and recurse with a deeper indent. Both object writers test member names
 * before writing a string value, so a change to masking has to be made in both.
 */
#include "json/text_form.hpp"

#include <algorithm>
#include <string>

#include "applog/logger.hpp"
#include "json/base64.hpp"
#include "json/encode_json.hpp"

namespace json {

namespace {

// Written without quotes, so it can't be confused with a real string of the same text, which would
// be quoted.
const char kMasked[] = "<STRING>";
const char kCutMark[] = "++";
const char kMore[] = "...";
const char kPasswordKey[] = "Password";

// `lower_word` must already be in lower case, because only the bytes of `text` are folded. The
// folding covers ASCII letters alone and so doesn't depend on the locale.
bool contains_ignoring_case(std::string_view text, std::string_view lower_word) {
  if (text.size() < lower_word.size()) return false;
  for (std::size_t i = 0; i + lower_word.size() <= text.size(); ++i) {
    std::size_t k = 0;
    while (k < lower_word.size()) {
      char c = text[i + k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != lower_word[k]) break;
      ++k;
    }
    if (k == lower_word.size()) return true;
  }
  return false;
}

// Builds the text in a string and hands it to the stream once.
class writer {
 public:
  // A null indentation unit becomes an empty string, since constructing a std::string from a null
  // pointer is undefined. From then on an empty `unit_` means that lines are not broken.
  explicit writer(std::ostream& os)
      : max_length_(max_string_length::get(os)),
        placeholder_(binary_placeholder::get(os)),
        max_items_(max_items::get(os)),
        unit_(indent_unit::get(os) ? indent_unit::get(os) : "") {}

  std::string& out() { return out_; }

  void write(const value& v, const std::string& indent) {
    switch (v.kind()) {
      case kind::null:
      case kind::boolean:
      case kind::integer:
      case kind::real:
        encode_json(out_, v);
        return;
      case kind::string:
        write_string(v.get_string().view());
        return;
      case kind::binary:
        // The placeholder goes out as it stands, without quotes or escaping, and replaces empty
        // binaries too.
        if (placeholder_) {
          out_ += placeholder_;
        } else {
          encode_json(out_, v);
        }
        return;
      case kind::array:
        write_array(v.get_array(), indent);
        return;
      case kind::object:
        if (is_simple(v)) {
          write_one_line_object(v.get_object());
        } else {
          write_object(v.get_object(), indent);
        }
        return;
    }
  }

  void write_string(std::string_view s) {
    // The limit counts bytes of the raw string, before escaping, so the output can be longer than
    // the limit. With a limit of 3, "abcdef" becomes "abc"++ while "abc" stays whole. The test for
    // a positive limit comes first because a negative one would turn into a huge size in the cast.
    const bool cut = max_length_ > 0 && static_cast<std::size_t>(max_length_) < s.size();
    if (cut) s = s.substr(0, static_cast<std::size_t>(max_length_));
    out_.push_back('"');
    detail::append_escaped(s, out_);
    out_.push_back('"');
    if (cut) out_ += kCutMark;
  }

  void write_array(const array_type& a, const std::string& indent) {
    // Also true for an empty array, which therefore comes out as [] even when lines are broken.
    if (std::all_of(a.begin(), a.end(), is_simple)) {
      write_one_line_array(a);
    } else {
      write_indented_array(a, indent);
    }
  }

  // The general object writer: line breaks when an indentation unit is set, the max_items cap
  // on non-simple members, secrets masked.
  void write_object(const object_type& o, const std::string& c) {
    out_.push_back('{');
    // Returning here keeps {} together; otherwise the closing brace would go on a line of its own
    // when a unit is set.
    if (o.empty()) {
      out_.push_back('}');
      return;
    }
    const std::string n = nested(c);
    long non_simple = 0;
    bool first = true;
    for (const auto& [key, member] : o) {
      const bool simple = is_simple(member);
      if (!simple) ++non_simple;
      // Skips only the non-simple members over the cap, so simple ones that come later still
      // appear. With a cap of 1 and members a and b non-simple, c simple: a is written at count 1,
      // b is skipped at count 2, c is written, and the mark follows at the end.
      if (!first && max_items_ > 0 && !simple && non_simple > max_items_) continue;
      if (!first) out_.push_back(',');
      first = false;
      new_line(n);
      write_member(key, member, n);
    }
    if (max_items_ > 0 && non_simple > max_items_) {
      // The comma needs no check for a first member: the count can pass a positive cap only after
      // a non-simple member was written.
      out_.push_back(',');
      new_line(n);
      out_ += kMore;
    }
    new_line(c);
    out_.push_back('}');
  }

 private:
  std::string nested(const std::string& c) const { return unit_.empty() ? c : c + unit_; }

  // Ends the line and indents, when lines are broken at all.
  void new_line(const std::string& indent) {
    if (unit_.empty()) return;
    out_.push_back('\n');
    out_ += indent;
  }

  void write_member(const stdx::const_string& key, const value& member, const std::string& n) {
    write_string(key.view());
    out_.push_back(':');
    // The blank after the colon belongs to the indented layout; text on one line stays compact.
    if (!n.empty()) out_.push_back(' ');
    // The test uses the whole key, although the key just written may have been cut by the length
    // limit.
    if (member.is_string() && is_secret_member_name(key.view())) {
      out_ += kMasked;
    } else {
      write(member, n);
    }
  }

  void write_one_line_array(const array_type& a) {
    // The elements are all simple here, so the nested calls stay in the one-line writers and don't
    // use the indent.
    static const std::string kNoIndent;
    out_.push_back('[');
    long counted = 0;
    bool first = true;
    for (const value& e : a) {
      if (!first) {
        out_.push_back(',');
        // Counting starts at the second element, so reaching the cap means that many elements are
        // already out. With a cap of 3 and five elements, the count is 3 at the fourth, which
        // gives [1,2,3,...].
        if (max_items_ > 0 && ++counted >= max_items_) {
          out_ += kMore;
          break;
        }
      }
      first = false;
      write(e, kNoIndent);
    }
    out_.push_back(']');
  }

  void write_indented_array(const array_type& a, const std::string& c) {
    const std::string n = nested(c);
    out_.push_back('[');
    long counted = 0;
    bool first = true;
    for (const value& e : a) {
      if (!first) out_.push_back(',');
      new_line(n);
      // Same count as in the one-line array, but tested after the line break, so the mark gets an
      // indented line of its own.
      if (!first && max_items_ > 0 && ++counted >= max_items_) {
        out_ += kMore;
        break;
      }
      first = false;
      write(e, n);
    }
    if (!n.empty()) new_line(c);
    out_.push_back(']');
  }

  // For simple objects: no blanks, no cap; secrets still masked.
  void write_one_line_object(const object_type& o) {
    static const std::string kNoIndent;
    out_.push_back('{');
    bool first = true;
    for (const auto& [key, member] : o) {
      if (!first) out_.push_back(',');
      first = false;
      write_string(key.view());
      out_.push_back(':');
      if (member.is_string() && is_secret_member_name(key.view())) {
        out_ += kMasked;
      } else {
        write(member, kNoIndent);
      }
    }
    out_.push_back('}');
  }

  const long max_length_;
  // Borrowed, not copied: the text must outlive the writer.
  const char* const placeholder_;
  const long max_items_;
  const std::string unit_;
  std::string out_;
};

// The text form escapes the control characters of its strings itself: its line breaks are its
// own indentation, and stay in a log record.
std::ostream& flush_to(std::ostream& os, const std::string& text) {
  return os << applog::lines{text};
}

}  // namespace

bool is_simple(const value& v) {
  switch (v.kind()) {
    case kind::array:
      // Recurses through nested containers and stops at the first element that isn't simple.
      return std::all_of(v.get_array().begin(), v.get_array().end(), is_simple);
    case kind::object: {
      const auto& o = v.get_object();
      return o.empty() || (o.size() == 1 && is_simple(o.begin()->second));
    }
    default:
      return true;
  }
}

bool is_secret_member_name(std::string_view key) {
  return key == kPasswordKey || contains_ignoring_case(key, "password") ||
         contains_ignoring_case(key, "secret");
}

namespace detail {

std::ostream& write_value(std::ostream& os, const value& v) {
  writer w(os);
  w.write(v, std::string());
  return flush_to(os, w.out());
}

// `indent` applies to the lines after the first. Nothing is put before the opening bracket, so the
// caller must already be at the right column.
std::ostream& write_value(std::ostream& os, const value& v, const std::string& indent) {
  writer w(os);
  w.write(v, indent);
  return flush_to(os, w.out());
}

std::ostream& write_string(const stdx::const_string& s, std::ostream& os) {
  writer w(os);
  w.write_string(s.view());
  return flush_to(os, w.out());
}

}  // namespace detail

std::ostream& operator<<(std::ostream& os, const value& v) { return detail::write_value(os, v); }

std::ostream& operator<<(std::ostream& os, const array_type& a) {
  writer w(os);
  w.write_array(a, std::string());
  return flush_to(os, w.out());
}

std::ostream& operator<<(std::ostream& os, const object_type& o) {
  writer w(os);
  // Goes to the general writer without asking `is_simple`, so with a unit set even an object of
  // one simple member is broken over lines here, unlike the same object streamed as a value.
  w.write_object(o, std::string());
  return flush_to(os, w.out());
}

}  // namespace json
