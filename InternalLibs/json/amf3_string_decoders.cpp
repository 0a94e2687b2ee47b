// Strings, names and byte arrays of the incremental AMF3 decoder, inline or by reference.
#include <cstring>
#include <utility>

#include "applog/assert.hpp"
#include "applog/logger.hpp"
#include "json/amf3_decoder_detail.hpp"

namespace json::detail::amf3 {

namespace {

// Takes the caller's whole chunk when the read starts at its beginning and every byte of it
// belongs to the piece being read; the caller's string is left empty.
bool take_over(decoder_state& state, decoder_input_type& in, std::uint32_t remaining,
               std::string& out) {
  const auto available = static_cast<std::size_t>(in.data->end() - in.pos);
  if (in.pos != in.data->begin() || available > remaining) return false;
  const std::uint64_t at = state.offset(in.pos);
  out.swap(*in.data);
  in.pos = in.data->end();
  state.base = at + available;
  state.origin = in.pos;
  return true;
}

std::uint32_t piece_size(const decoder_input_type& in, std::uint32_t remaining) {
  const auto available = static_cast<std::size_t>(in.data->end() - in.pos);
  return available < remaining ? static_cast<std::uint32_t>(available) : remaining;
}

}  // namespace

stdx::const_string take_text(decoder_state& state, decoder_input_type& in,
                             std::uint32_t& remaining) {
  std::string whole;
  if (take_over(state, in, remaining, whole)) {
    remaining -= static_cast<std::uint32_t>(whole.size());
    return stdx::const_string(std::move(whole));
  }
  const std::uint32_t n = piece_size(in, remaining);
  stdx::const_string piece(position(in), n);
  in.pos += n;
  remaining -= n;
  return piece;
}

stdx::binary take_bytes(decoder_state& state, decoder_input_type& in, std::uint32_t& remaining) {
  std::string whole;
  if (take_over(state, in, remaining, whole)) {
    remaining -= static_cast<std::uint32_t>(whole.size());
    return stdx::binary(std::move(whole));
  }
  const std::uint32_t n = piece_size(in, remaining);
  stdx::binary piece(position(in), n);
  in.pos += n;
  remaining -= n;
  return piece;
}

// ---- strings and names ----

bool read_whole_string(decoder_state& state, decoder_input_type& in, stdx::const_string& out) {
  const char* start = position(in);
  const char* end = in.data->data() + in.data->size();
  json::amf3::uint_decoder header;
  const char* body = header.feed(start, end);
  if (!header.complete) return false;
  if (!(header.value & 1)) {
    const std::uint32_t index = header.value >> 1;
    if (index >= state.strings.size()) fail(text::string_reference);
    out = state.string_at(index);
    in.pos += body - start;
    return true;
  }
  const std::uint32_t length = header.value >> 1;
  if (length == 0) {
    out = stdx::const_string();
    in.pos += body - start;
    return true;
  }
  state.check_room(length, in.pos + (body - start));
  if (length > static_cast<std::size_t>(end - body)) return false;
  out = stdx::const_string(body, length);
  state.strings.push_back(out);
  in.pos += (body - start) + length;
  return true;
}

string_decoder::~string_decoder() {
  if (m_pusher && !m_complete)
    TD_LOG(applog::ERROR) << text::prefix << "destructed before string complete";
}

value_pusher string_decoder::get_value_pusher() const {
  return m_pusher ? value_pusher(*m_pusher) : value_pusher();
}

json::value string_decoder::get_complete_value() const { return json::value(complete_string()); }

const stdx::const_string& string_decoder::complete_string() const {
  TD_ASSERT(m_complete);
  return m_unjoined ? m_state->string_at(m_table_index) : m_complete_string;
}

void string_decoder::push(const stdx::const_string& piece) {
  m_state->guarded([&] { (*m_pusher)(piece); });
}

void string_decoder::finish() {
  m_complete = true;
  if (m_pusher) m_state->guarded([&] { (*m_pusher)(); });
}

void string_decoder::push_input(decoder_input_type& in) {
  if (m_complete) fail_complete();
  if (!in.data) fail(text::string_eos);
  if (!m_length_decoder.complete) {
    if (in.pos == in.data->end()) {
      in.data = nullptr;
      return;
    }
    feed(m_length_decoder, in);
    if (!m_length_decoder.complete) {
      in.data = nullptr;
      return;
    }
    const std::uint32_t header = m_length_decoder.value;
    if (!(header & 1)) {
      const std::uint32_t index = header >> 1;
      if (index >= m_state->strings.size()) fail(text::string_reference);
      m_complete_string = m_state->string_at(index);
      if (m_pusher) {
        m_pusher->set_final_size(static_cast<std::uint32_t>(m_complete_string.size()));
        push(m_complete_string);
      }
      return finish();
    }
    m_length = header >> 1;
    if (m_length == 0) return finish();
    m_state->check_room(m_length, in.pos);
    if (m_pusher) m_pusher->set_final_size(m_length);
  }
  while (m_length > 0) {
    if (in.pos == in.data->end()) {
      in.data = nullptr;
      return;
    }
    stdx::const_string piece = take_text(*m_state, in, m_length);
    if (m_pusher) push(piece);
    m_pieces.add(std::move(piece));
  }
  if (m_pusher && !m_state->store_objects && m_pieces.size() > 1) {
    // Nothing keeps this value: its text is joined only if a reference names it.
    m_table_index = m_state->strings.size();
    m_unjoined = true;
    m_state->unjoined.emplace_back(m_table_index, std::move(m_pieces));
    m_state->strings.emplace_back();
  } else {
    m_complete_string = m_pieces.join();
    m_state->strings.push_back(m_complete_string);
  }
  finish();
}

// ---- byte arrays ----

binary_decoder::~binary_decoder() {
  if (!m_complete) TD_LOG(applog::ERROR) << text::prefix << "destructed before binary complete";
}

json::value binary_decoder::get_complete_value() const {
  TD_ASSERT(m_complete && m_state->store_objects);
  return json::value(m_bytes);
}

void binary_decoder::finish() {
  if (m_state->store_objects) {
    m_bytes = m_pieces.join();
    m_state->objects.emplace_back(m_bytes);
  } else {
    m_state->objects.emplace_back();
  }
  m_complete = true;
  m_state->guarded([&] { m_pusher(); });
}

void binary_decoder::push_input(decoder_input_type& in) {
  if (m_complete) fail_complete();
  if (!in.data) fail(text::binary_eos);
  if (!m_length_decoder.complete) {
    if (in.pos == in.data->end()) {
      in.data = nullptr;
      return;
    }
    feed(m_length_decoder, in);
    if (!m_length_decoder.complete) {
      in.data = nullptr;
      return;
    }
    const std::uint32_t header = m_length_decoder.value;
    if (!(header & 1)) {
      const std::uint32_t index = header >> 1;
      if (index >= m_state->objects.size()) fail(text::binary_reference);
      const json::value& kept = m_state->objects[index];
      if (!kept.is_binary()) fail(text::not_binary);
      const stdx::binary bytes = kept.get_binary();
      m_pusher.set_final_size(bytes.size());
      m_state->guarded([&] { m_pusher(bytes); });
      m_complete = true;
      m_state->guarded([&] { m_pusher(); });
      return;
    }
    m_length = header >> 1;
    m_state->check_room(m_length, in.pos);
    m_pusher.set_final_size(m_length);
    TD_LOG(applog::DEBUG) << "amf3_binary_decoder: length " << m_length;
  }
  while (m_length > 0) {
    if (in.pos == in.data->end()) {
      in.data = nullptr;
      return;
    }
    stdx::binary piece = take_bytes(*m_state, in, m_length);
    m_state->guarded([&] { m_pusher(piece); });
    if (m_state->store_objects) m_pieces.add(std::move(piece));
  }
  finish();
}

}  // namespace json::detail::amf3
