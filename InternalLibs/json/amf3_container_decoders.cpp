// Arrays, objects (their traits, members and the engine's stream objects) of the incremental
// AMF3 decoder.
#include <algorithm>
#include <boost/container/small_vector.hpp>
#include <cstring>
#include <unordered_set>
#include <utility>

#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "json/amf3_decoder_detail.hpp"

namespace json::detail::amf3 {

using namespace json::amf3;

namespace {

// True when the chunk is used up; `data` is then null (more input needed).
bool need_more(decoder_input_type& in) {
  if (in.pos != in.data->end()) return false;
  in.data = nullptr;
  return true;
}

// Never reserve more than this many elements on the strength of an announced count alone.
constexpr std::uint32_t max_reserved_elements = 1024;

}  // namespace

// ---- arrays ----

array_decoder::~array_decoder() {
  if (!m_complete) TD_LOG(applog::ERROR) << text::prefix << "destructed before array complete";
}

json::value array_decoder::get_complete_value() const {
  TD_ASSERT(m_complete && m_state->store_objects);
  return m_kept;
}

void array_decoder::value_known(const value_pusher& pusher) {
  m_state->guarded([&] { m_pusher(pusher); });
}

void array_decoder::push_reference(std::uint32_t index) {
  if (index >= m_state->objects.size()) fail(text::array_reference);
  m_kept = m_state->objects[index];
  if (!m_kept.is_array()) fail(text::not_array);
  const array_type& elements = m_kept.get_array();
  m_pusher.set_final_size(static_cast<std::uint32_t>(elements.size()));
  if (!elements.empty()) {
    m_state->guarded([&] {
      m_pusher(array_pusher::iterator(elements.begin()), array_pusher::iterator(elements.end()));
    });
  }
  m_complete = true;
  m_state->guarded([&] { m_pusher(); });
}

void array_decoder::push_input(decoder_input_type& in) {
  if (m_complete) fail_complete();
  if (!in.data) fail(text::array_eos);
  if (!m_length_decoder.complete) {
    if (need_more(in)) return;
    feed(m_length_decoder, in);
    if (!m_length_decoder.complete) {
      in.data = nullptr;
      return;
    }
    const std::uint32_t header = m_length_decoder.value;
    if (!(header & 1)) return push_reference(header >> 1);
    m_length = header >> 1;
    m_state->check_room(m_length, in.pos);
    m_index = m_state->objects.size();
    m_state->objects.emplace_back();
    m_pusher.set_final_size(m_length);
  }
  if (!m_associative_read) {
    if (need_more(in)) return;
    if (static_cast<std::uint8_t>(*in.pos) != empty_string) fail(text::not_dense);
    ++in.pos;
    m_associative_read = true;
    if (m_state->store_objects) m_built.reserve(std::min(m_length, max_reserved_elements));
  }
  while (true) {
    if (m_element) {
      m_element->push_input(in);
      if (!in.data) return;
      if (m_state->store_objects) m_built.push_back(m_element->get_complete_value());
      m_element.reset();
    }
    if (m_length == 0) break;
    if (need_more(in)) return;
    m_element.emplace(m_state, static_cast<value_sink*>(this), m_depth);
    --m_length;
  }
  if (m_state->store_objects) {
    m_kept = json::value(array_type(std::move(m_built)));
    m_state->objects[m_index] = m_kept;
  }
  m_complete = true;
  m_state->guarded([&] { m_pusher(); });
}

// ---- traits ----

void traits_decoder::push_input(decoder_input_type& in) {
  if (!in.data) fail(text::object_eos);
  if (!m_length_decoder.complete) {
    if (need_more(in)) return;
    feed(m_length_decoder, in);
    if (!m_length_decoder.complete) {
      in.data = nullptr;
      return;
    }
    const std::uint32_t h = m_length_decoder.value;
    auto& objects = m_state->objects;
    if (!(h & 1)) {
      const std::uint32_t index = h >> 1;
      if (index >= objects.size()) {
        TD_LOG(applog::WARNING) << "object reference " << index << " beyond " << objects.size();
        fail(text::object_reference);
      }
      m_referenced = objects[index];
      if (m_referenced.is_null()) fail(text::recursive_reference);
      m_is_reference = true;
      m_complete = true;
      return;
    }
    m_index = objects.size();
    objects.emplace_back();
    if (!(h & 2)) {
      const std::uint32_t index = h >> 2;
      if (index >= m_state->traits.size()) fail(text::traits_reference);
      m_traits = m_state->traits[index];
      m_complete = true;
      return;
    }
    m_traits = std::make_shared<object_traits>();
    if (h & 4) {
      m_traits->kind = traits_kind::externalizable;
    } else {
      m_traits->kind = (h & 8) ? traits_kind::dynamic : traits_kind::sealed;
      m_names_left = h >> 4;
      // Each sealed member takes at least a name byte and a value byte.
      m_state->check_room(std::uint64_t(m_names_left) * 2, in.pos);
    }
    m_state->traits.push_back(m_traits);
  }
  stdx::const_string name;
  while (true) {
    if (m_name) {
      m_name->push_input(in);
      if (!in.data) return;
      add_name(m_name->complete_string());
      m_name.reset();
    }
    if (m_class_read && m_names_left == 0) {
      m_complete = true;
      return;
    }
    if (need_more(in)) return;
    if (read_whole_string(*m_state, in, name))
      add_name(name);
    else
      m_name.emplace(m_state, boost::none);
  }
}

void traits_decoder::add_name(const stdx::const_string& name) {
  if (!m_class_read) {
    m_traits->class_name = name;
    m_class_read = true;
  } else {
    m_traits->members.push_back(name);
    --m_names_left;
  }
}

// ---- objects ----

object_decoder::~object_decoder() {
  if (!m_complete) TD_LOG(applog::ERROR) << text::prefix << "destructed before object complete";
}

value_pusher object_decoder::get_value_pusher() const {
  return m_pusher ? *m_pusher : value_pusher();
}

json::value object_decoder::get_complete_value() const {
  TD_ASSERT(m_complete && m_state->store_objects);
  return m_complete_value;
}

void object_decoder::finish(json::value v) {
  if (m_state->store_objects) {
    m_complete_value = std::move(v);
    m_state->objects[m_traits_decoder.index()] = m_complete_value;
  }
  m_complete = true;
}

void object_decoder::start_internal() {
  const std::shared_ptr<object_traits>& traits = m_traits_decoder.traits();
  if (traits->kind == traits_kind::externalizable) {
    TD_LOG(applog::DEBUG) << "amf3 externalizable object: " << traits->class_name;
    const std::string_view name = traits->class_name.view();
    if (name == stream_string_class)
      m_internal = make_stream_string(*this);
    else if (name == stream_binary_class)
      m_internal = make_stream_binary(*this);
    else if (name == stream_array_class)
      m_internal = make_stream_array(*this);
    else
      fail(text::externalizable);
  } else {
    m_internal = make_members(*this, traits);
  }
  m_pusher = m_internal->pusher();
  m_owner->announce(*m_pusher);
}

void object_decoder::push_input(decoder_input_type& in) {
  if (m_complete) fail_complete();
  if (!in.data) fail(text::object_eos);
  if (!m_internal) {
    if (!m_traits_decoder.complete()) {
      m_traits_decoder.push_input(in);
      if (!in.data) return;
    }
    if (m_traits_decoder.is_reference()) {
      m_complete_value = m_traits_decoder.referenced();
      m_pusher = value_pusher(m_complete_value);
      m_complete = true;
      m_owner->announce(*m_pusher);
      return;
    }
    start_internal();
  }
  m_internal->push_input(*this, in);
}

namespace {

// ---- stream strings and byte arrays: chunks of a plain U29 count and bytes, then 0x00 ----

template <class Pusher, class Piece>
class internal_stream final : public object_decoder::internal_base {
 public:
  void push_input(object_decoder& owner, decoder_input_type& in) override {
    decoder_state& state = *owner.state();
    while (true) {
      if (need_more(in)) return;
      if (m_left > 0) {
        Piece piece = take(state, in, m_left);
        state.guarded([&] { m_pusher(piece); });
        if (state.store_objects) m_pieces.add(std::move(piece));
        continue;
      }
      if (m_length) {
        feed(*m_length, in);
        if (!m_length->complete) {
          in.data = nullptr;
          return;
        }
        m_left = m_length->value;
        m_length.reset();
        // A zero count in a longer form would otherwise read as a chunk of nothing.
        if (m_left == 0) fail(text::empty_stream_chunk);
        state.check_room(m_left, in.pos);
        continue;
      }
      if (static_cast<std::uint8_t>(*in.pos) == stream_end) {
        ++in.pos;
        owner.finish(state.store_objects ? joined() : json::value());
        state.guarded([&] { m_pusher(); });
        return;
      }
      m_length.emplace();
    }
  }

  value_pusher pusher() const override { return m_pusher; }

 private:
  static Piece take(decoder_state& state, decoder_input_type& in, std::uint32_t& left) {
    if constexpr (std::is_same_v<Piece, stdx::binary>)
      return take_bytes(state, in, left);
    else
      return take_text(state, in, left);
  }

  json::value joined() { return json::value(m_pieces.join()); }

  Pusher m_pusher;
  piece_list<Piece> m_pieces;
  std::uint32_t m_left = 0;
  std::optional<json::amf3::uint_decoder> m_length;
};

// ---- stream arrays: values back to back, then 0x00 ----

class internal_array final : public object_decoder::internal_base, value_sink {
 public:
  explicit internal_array(object_decoder& owner) : m_state(owner.state()) {}

  void push_input(object_decoder& owner, decoder_input_type& in) override {
    while (true) {
      if (m_element) {
        m_element->push_input(in);
        if (!in.data) return;
        if (m_state->store_objects) m_built.push_back(m_element->get_complete_value());
        m_element.reset();
      }
      if (need_more(in)) return;
      if (static_cast<std::uint8_t>(*in.pos) == stream_end) {
        ++in.pos;
        owner.finish(m_state->store_objects ? json::value(array_type(std::move(m_built)))
                                            : json::value());
        m_state->guarded([&] { m_pusher(); });
        return;
      }
      m_element.emplace(m_state, static_cast<value_sink*>(this), owner.depth());
    }
  }

  value_pusher pusher() const override { return m_pusher; }

 private:
  void value_known(const value_pusher& pusher) override {
    m_state->guarded([&] { m_pusher(pusher); });
  }

  decoder_state* const m_state;
  array_pusher m_pusher;
  std::vector<json::value> m_built;
  std::optional<value_decoder> m_element;
};

// ---- sealed and dynamic objects ----

// The member names met so far in one object.  A repeated name keeps its first value, in the
// pushed object as in the kept one.  The names viewed stay alive in the string table or the
// traits for as long as the decoder.
class name_set {
 public:
  // Adds `name`; false when it was there already.
  bool insert(std::string_view name) {
    if (m_index.empty()) {
      for (std::string_view n : m_names)
        if (n == name) return false;
      m_names.push_back(name);
      if (m_names.size() == linear_limit) m_index.insert(m_names.begin(), m_names.end());
      return true;
    }
    return m_index.insert(name).second;
  }

 private:
  static constexpr std::size_t linear_limit = 16;
  boost::container::small_vector<std::string_view, linear_limit> m_names;
  std::unordered_set<std::string_view> m_index;
};

std::uint32_t distinct_count(const std::vector<stdx::const_string>& names) {
  name_set set;
  std::uint32_t n = 0;
  for (const auto& name : names) n += set.insert(name.view());
  return n;
}

class internal_members final : public object_decoder::internal_base, value_sink {
 public:
  internal_members(object_decoder& owner, std::shared_ptr<object_traits> traits)
      : m_state(owner.state()), m_traits(std::move(traits)), m_pusher(boost::none) {
    if (m_traits->kind == traits_kind::sealed)
      m_pusher.set_final_size(distinct_count(m_traits->members));
  }

  void push_input(object_decoder& owner, decoder_input_type& in) override {
    const bool dynamic = m_traits->kind == traits_kind::dynamic;
    const auto& sealed = m_traits->members;
    while (true) {
      if (m_value) {
        m_value->push_input(in);
        if (!in.data) return;
        if (m_state->store_objects && !m_duplicate)
          m_built.detach().emplace(m_name, m_value->get_complete_value());
        if (!m_dynamic_member) ++m_position;
        m_value.reset();
        continue;
      }
      if (m_name_decoder) {
        m_name_decoder->push_input(in);
        if (!in.data) return;
        begin_member(m_name_decoder->complete_string(), true, owner);
        m_name_decoder.reset();
        continue;
      }
      if (m_position < sealed.size()) {
        if (need_more(in)) return;
        begin_member(sealed[m_position], false, owner);
        continue;
      }
      if (dynamic) {
        if (need_more(in)) return;
        if (static_cast<std::uint8_t>(*in.pos) != empty_string) {
          stdx::const_string name;
          if (read_whole_string(*m_state, in, name))
            begin_member(name, true, owner);
          else
            m_name_decoder.emplace(m_state, boost::none);
          continue;
        }
        ++in.pos;
      }
      owner.finish(m_state->store_objects ? json::value(std::move(m_built)) : json::value());
      m_state->guarded([&] { m_pusher(); });
      return;
    }
  }

  value_pusher pusher() const override { return m_pusher; }

 private:
  void begin_member(const stdx::const_string& name, bool dynamic, object_decoder& owner) {
    m_name = name;
    m_dynamic_member = dynamic;
    m_duplicate = !m_names.insert(name.view());
    m_value.emplace(m_state, static_cast<value_sink*>(this), owner.depth());
  }

  void value_known(const value_pusher& pusher) override {
    if (m_duplicate) return;
    m_state->guarded([&] { m_pusher(std::make_pair(m_name, pusher)); });
  }

  decoder_state* const m_state;
  const std::shared_ptr<object_traits> m_traits;
  std::size_t m_position = 0;
  object_pusher m_pusher;
  object_type m_built;
  name_set m_names;
  std::optional<string_decoder> m_name_decoder;
  std::optional<value_decoder> m_value;
  stdx::const_string m_name;
  bool m_dynamic_member = false;
  bool m_duplicate = false;
};

}  // namespace

std::unique_ptr<object_decoder::internal_base> make_stream_string(object_decoder&) {
  return std::make_unique<internal_stream<string_pusher, stdx::const_string>>();
}

std::unique_ptr<object_decoder::internal_base> make_stream_binary(object_decoder&) {
  return std::make_unique<internal_stream<binary_pusher, stdx::binary>>();
}

std::unique_ptr<object_decoder::internal_base> make_stream_array(object_decoder& owner) {
  return std::make_unique<internal_array>(owner);
}

std::unique_ptr<object_decoder::internal_base> make_members(object_decoder& owner,
                                                            std::shared_ptr<object_traits> traits) {
  return std::make_unique<internal_members>(owner, std::move(traits));
}

}  // namespace json::detail::amf3
