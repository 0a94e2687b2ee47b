// The fast path of the incremental AMF3 decoder: a value that lies wholly in the current chunk is
// read straight into a json::value, with no decoder objects and no pushers for its parts (the
// consumer gets one complete pusher and converts parts only when it reads them).  Checks, error
// texts and table entries are those of the decoders of amf3_*_decoders.cpp.
#include <algorithm>

#include "applog/logger.hpp"
#include "json/amf3_decoder_detail.hpp"

namespace json::detail::amf3 {

using namespace json::amf3;

namespace {

// Every read gives false when the chunk ends first or a stream object is met (the value is not
// whole here); that is an outcome of nearly every reply that spans two records, so it is not an
// exception.
class whole_reader {
 public:
  whole_reader(decoder_state& state, decoder_input_type& in)
      : state_(state),
        in_(in),
        start_(position(in)),
        p_(start_),
        end_(in.data->data() + in.data->size()) {}

  std::size_t used() const { return static_cast<std::size_t>(p_ - start_); }

  // The starts of the values open when the reader stopped, outermost first.
  const std::vector<const char*>& open() const { return open_; }

  bool value(std::uint32_t depth, json::value& out) {
    open_.push_back(p_);
    if (!read_value(depth, out)) return false;
    open_.pop_back();
    return true;
  }

 private:
  bool read_value(std::uint32_t depth, json::value& out) {
    const char* marker_at = p_;
    std::uint8_t marker;
    if (!byte(marker)) return false;
    switch (marker) {
      case undefined_marker:
      case null_marker:
        out = json::value();
        return true;
      case false_marker:
        out = json::value(false);
        return true;
      case true_marker:
        out = json::value(true);
        return true;
      case integer_marker: {
        std::uint32_t u;
        if (!u29(u)) return false;
        out = json::value(u29_to_integer(u));
        return true;
      }
      case double_marker: {
        if (!need(8)) return false;
        const double d = read_double(reinterpret_cast<const std::uint8_t*>(p_));
        p_ += 8;
        std::int64_t i = 0;
        out = double_as_integer(d, i) ? json::value(i) : json::value(d);
        return true;
      }
      case string_marker: {
        stdx::const_string text;
        if (!string(text)) return false;
        out = json::value(text);
        return true;
      }
      case xml_doc_marker:
        fail(text::xml_doc);
      case date_marker:
        fail(text::date);
      case array_marker:
        if (depth >= state_.limits.max_depth) fail(text::too_deep);
        return array(depth + 1, out);
      case object_marker:
        if (depth >= state_.limits.max_depth) fail(text::too_deep);
        return object(depth + 1, out);
      case xml_marker:
        fail(text::xml);
      case byte_array_marker:
        return bytes(out);
      default:
        log_invalid_data(marker_at, end_);
        fail(text::invalid_value);
    }
  }

  bool byte(std::uint8_t& out) {
    if (p_ == end_) return false;
    out = static_cast<std::uint8_t>(*p_++);
    return true;
  }
  bool need(std::size_t n) const { return static_cast<std::size_t>(end_ - p_) >= n; }
  bool u29(std::uint32_t& out) {
    json::amf3::uint_decoder u;
    p_ = u.feed(p_, end_);
    out = u.value;
    return u.complete;
  }
  void check_room(std::uint64_t n) const { state_.check_room(n, in_.pos + used()); }

  bool string(stdx::const_string& out) {
    std::uint32_t header;
    if (!u29(header)) return false;
    if (!(header & 1)) {
      const std::uint32_t index = header >> 1;
      if (index >= state_.strings.size()) fail(text::string_reference);
      out = state_.string_at(index);
      return true;
    }
    const std::uint32_t length = header >> 1;
    if (length == 0) {
      out = stdx::const_string();
      return true;
    }
    check_room(length);
    if (!need(length)) return false;
    stdx::const_string s(p_, length);
    p_ += length;
    state_.strings.push_back(s);
    out = s;
    return true;
  }

  bool bytes(json::value& out) {
    std::uint32_t header;
    if (!u29(header)) return false;
    auto& objects = state_.objects;
    if (!(header & 1)) {
      const std::uint32_t index = header >> 1;
      if (index >= objects.size()) fail(text::binary_reference);
      if (!objects[index].is_binary()) fail(text::not_binary);
      out = objects[index];
      return true;
    }
    const std::uint32_t length = header >> 1;
    check_room(length);
    TD_LOG(applog::DEBUG) << "amf3_binary_decoder: length " << length;
    if (!need(length)) return false;
    json::value v(stdx::binary(p_, length));
    p_ += length;
    objects.push_back(state_.store_objects ? v : json::value());
    out = std::move(v);
    return true;
  }

  bool array(std::uint32_t depth, json::value& out) {
    std::uint32_t header;
    if (!u29(header)) return false;
    auto& objects = state_.objects;
    if (!(header & 1)) {
      const std::uint32_t index = header >> 1;
      if (index >= objects.size()) fail(text::array_reference);
      if (!objects[index].is_array()) fail(text::not_array);
      out = objects[index];
      return true;
    }
    const std::uint32_t count = header >> 1;
    check_room(count);
    const std::size_t index = objects.size();
    objects.emplace_back();
    std::uint8_t first;
    if (!byte(first)) return false;
    if (first != empty_string) fail(text::not_dense);
    std::vector<json::value> elements;
    // Every element takes at least one byte of the chunk.
    elements.reserve(std::min<std::size_t>(count, static_cast<std::size_t>(end_ - p_)));
    for (std::uint32_t i = 0; i < count; ++i) {
      if (!value(depth, elements.emplace_back())) return false;
    }
    json::value v(array_type(std::move(elements)));
    if (state_.store_objects) objects[index] = v;
    out = std::move(v);
    return true;
  }

  bool object(std::uint32_t depth, json::value& out) {
    std::uint32_t h;
    if (!u29(h)) return false;
    auto& objects = state_.objects;
    if (!(h & 1)) {
      const std::uint32_t index = h >> 1;
      if (index >= objects.size()) {
        TD_LOG(applog::WARNING) << "object reference " << index << " beyond " << objects.size();
        fail(text::object_reference);
      }
      if (objects[index].is_null()) fail(text::recursive_reference);
      out = objects[index];
      return true;
    }
    const std::size_t index = objects.size();
    objects.emplace_back();
    std::shared_ptr<object_traits> traits;
    if (!(h & 2)) {
      const std::uint32_t t = h >> 2;
      if (t >= state_.traits.size()) fail(text::traits_reference);
      traits = state_.traits[t];
    } else {
      traits = std::make_shared<object_traits>();
      std::uint32_t names = 0;
      if (h & 4) {
        traits->kind = traits_kind::externalizable;
      } else {
        traits->kind = (h & 8) ? traits_kind::dynamic : traits_kind::sealed;
        names = h >> 4;
        check_room(std::uint64_t(names) * 2);
      }
      state_.traits.push_back(traits);
      if (!string(traits->class_name)) return false;
      for (std::uint32_t i = 0; i < names; ++i) {
        if (!string(traits->members.emplace_back())) return false;
      }
    }
    if (traits->kind == traits_kind::externalizable) {
      const std::string_view name = traits->class_name.view();
      // Stream objects deliver their chunks as they come: left to their own decoders.
      if (name == stream_string_class || name == stream_binary_class || name == stream_array_class)
        return false;
      TD_LOG(applog::DEBUG) << "amf3 externalizable object: " << traits->class_name;
      fail(text::externalizable);
    }
    object_type members;
    auto& map = members.detach();
    for (const stdx::const_string& name : traits->members) {
      json::value v;
      if (!value(depth, v)) return false;
      map.emplace(name, std::move(v));  // a repeated name keeps its first value
    }
    if (traits->kind == traits_kind::dynamic) {
      while (true) {
        if (!need(1)) return false;
        if (static_cast<std::uint8_t>(*p_) == empty_string) {
          ++p_;
          break;
        }
        stdx::const_string name;
        if (!string(name)) return false;
        json::value v;
        if (!value(depth, v)) return false;
        map.emplace(std::move(name), std::move(v));
      }
    }
    json::value v(std::move(members));
    if (state_.store_objects) objects[index] = v;
    out = std::move(v);
    return true;
  }

  decoder_state& state_;
  const decoder_input_type& in_;
  const char* const start_;
  const char* p_;
  const char* const end_;
  std::vector<const char*> open_;
};

}  // namespace

bool decode_whole(decoder_state& state, decoder_input_type& in, std::uint32_t depth,
                  json::value& out) {
  const char* at = position(in);
  if (std::find(state.whole_cut.begin(), state.whole_cut.end(), at) != state.whole_cut.end())
    return false;
  const std::size_t strings = state.strings.size();
  const std::size_t traits = state.traits.size();
  const std::size_t objects = state.objects.size();
  whole_reader reader(state, in);
  if (!reader.value(depth, out)) {
    state.strings.resize(strings);
    state.traits.resize(traits);
    state.objects.resize(objects);
    // The decoders go on with this value; when they reach one of the values around the cut,
    // they know it without reading it again, so no byte is read here more than twice.
    state.whole_cut.insert(state.whole_cut.end(), reader.open().begin(), reader.open().end());
    return false;
  }
  in.pos += static_cast<std::ptrdiff_t>(reader.used());
  return true;
}

}  // namespace json::detail::amf3
