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
  // Other bytes in the chunk rule the swap out: those before pos are already consumed, and those
  // past remaining belong to the next value. With 5 bytes remaining, a chunk of 8 is copied from
  // instead.
  if (in.pos != in.data->begin() || available > remaining) return false;
  // The stream offset has to be taken before the swap, while in.pos still points into the caller's
  // string.
  const std::uint64_t at = state.offset(in.pos);
  // Expects out to be empty, as it becomes the caller's string. Position, base and origin are then
  // set anew on that string, so that offsets go on counting behind the bytes taken.
  out.swap(*in.data);
  in.pos = in.data->end();
  state.base = at + available;
  state.origin = in.pos;
  return true;
}

// The next piece of a string or byte array: the caller's whole chunk when take_over allows it,
// else a copy of what the chunk holds of it.
template <class Piece>
Piece take_piece(decoder_state& state, decoder_input_type& in, std::uint32_t& remaining) {
  std::string whole;
  if (take_over(state, in, remaining, whole)) {
    remaining -= static_cast<std::uint32_t>(whole.size());
    return Piece(std::move(whole));
  }
  const auto available = static_cast<std::size_t>(in.data->end() - in.pos);
  // Compares in size_t before narrowing, so a chunk beyond the 32-bit range cannot be cut to a
  // wrong count.
  const std::uint32_t n = available < remaining ? static_cast<std::uint32_t>(available) : remaining;
  Piece piece(position(in), n);
  in.pos += n;
  remaining -= n;
  return piece;
}

}  // namespace

// Lowers remaining by the size of the piece returned; the value is complete when it reaches 0.
stdx::const_string take_text(decoder_state& state, decoder_input_type& in,
                             std::uint32_t& remaining) {
  return take_piece<stdx::const_string>(state, in, remaining);
}

stdx::binary take_bytes(decoder_state& state, decoder_input_type& in, std::uint32_t& remaining) {
  return take_piece<stdx::binary>(state, in, remaining);
}

// ---- strings and names ----

bool read_whole_string(decoder_state& state, decoder_input_type& in, stdx::const_string& out) {
  const char* start = position(in);
  const char* end = in.data->data() + in.data->size();
  json::amf3::uint_decoder header;
  const char* body = header.feed(start, end);
  if (!header.complete) return false;
  // The low bit tells the two forms apart: 04 is a reference to index 2, 07 an inline string of 3
  // bytes.
  if (!(header.value & 1)) {
    const std::uint32_t index = header.value >> 1;
    if (index >= state.strings.size()) fail(text::string_reference);
    out = state.string_at(index);
    in.pos += body - start;
    return true;
  }
  const std::uint32_t length = header.value >> 1;
  // Empty strings get no table entry; adding one would shift the index of every later string.
  if (length == 0) {
    out = stdx::const_string();
    in.pos += body - start;
    return true;
  }
  // Checked before asking whether the body has arrived, so the length is judged as soon as its
  // header is read.
  state.check_room(length, in.pos + (body - start));
  if (length > static_cast<std::size_t>(end - body)) return false;
  out = stdx::const_string(body, length);
  state.strings.push_back(out);
  in.pos += (body - start) + length;
  return true;
}

// Only a decoder with a pusher has a receiver that is still waiting for the rest.
string_decoder::~string_decoder() {
  if (pusher_ && !complete_) state_->left_unfinished(text::string_unfinished, *pusher_);
}

value_pusher string_decoder::get_value_pusher() const {
  return pusher_ ? value_pusher(*pusher_) : value_pusher();
}

json::value string_decoder::get_complete_value() const { return json::value(complete_string()); }

// Requires a finished string. When the pieces were left unjoined, complete_string_ is empty and
// the text comes from the state's table through string_at.
const stdx::const_string& string_decoder::complete_string() const {
  TD_ASSERT(complete_);
  return unjoined_ ? state_->string_at(table_index_) : complete_string_;
}

void string_decoder::push(const stdx::const_string& piece) {
  state_->guarded([&] { (*pusher_)(piece); });
}

void string_decoder::finish() {
  // Set before the final push: if that throws, the destructor does not also report the string as
  // unfinished, and further input is refused.
  complete_ = true;
  if (pusher_) state_->guarded([&] { (*pusher_)(); });
}

// Can be called again for each chunk, since length_decoder_, length_ and pieces_ keep the
// progress. A null in.data on entry means the input has ended; setting it to null on return says
// that the chunk is used up and the string needs more.
void string_decoder::push_input(decoder_input_type& in) {
  if (complete_) fail_complete();
  if (!in.data) fail(text::string_eos);
  if (!length_decoder_.complete) {
    if (!feed_header(length_decoder_, in)) return;
    const std::uint32_t header = length_decoder_.value;
    if (!(header & 1)) {
      const std::uint32_t index = header >> 1;
      if (index >= state_->strings.size()) fail(text::string_reference);
      // A referenced string goes out as one piece with its size announced first, and gets no
      // second table entry.
      complete_string_ = state_->string_at(index);
      if (pusher_) {
        pusher_->set_final_size(static_cast<std::uint32_t>(complete_string_.size()));
        push(complete_string_);
      }
      return finish();
    }
    length_ = header >> 1;
    // Ends without a piece and without a table entry, matching read_whole_string.
    if (length_ == 0) return finish();
    state_->check_room(length_, in.pos);
    if (pusher_) pusher_->set_final_size(length_);
  }
  while (length_ > 0) {
    if (in.pos == in.data->end()) {
      in.data = nullptr;
      return;
    }
    stdx::const_string piece = take_text(*state_, in, length_);
    // Pushed before the move below, which gives the piece away.
    if (pusher_) push(piece);
    pieces_.add(std::move(piece));
  }
  if (pusher_ && !state_->store_objects && pieces_.size() > 1) {
    // Nothing keeps this value: its text is joined only if a reference names it.
    table_index_ = state_->strings.size();
    unjoined_ = true;
    state_->unjoined.emplace_back(table_index_, std::move(pieces_));
    // The empty entry keeps the place of this string: with 4 strings in the table it takes index
    // 4, and the next string correctly gets 5. table_index_ had to be read before the entry was
    // added.
    state_->strings.emplace_back();
  } else {
    complete_string_ = pieces_.join();
    state_->strings.push_back(complete_string_);
  }
  finish();
}

// ---- byte arrays ----

binary_decoder::~binary_decoder() {
  if (!complete_) state_->left_unfinished(text::binary_unfinished, pusher_);
}

// Requires store_objects as well, because without it the bytes are not kept after they were
// pushed.
json::value binary_decoder::get_complete_value() const {
  TD_ASSERT(complete_ && state_->store_objects);
  return json::value(bytes_);
}

void binary_decoder::finish() {
  if (state_->store_objects) {
    bytes_ = pieces_.join();
    state_->objects.emplace_back(bytes_);
  } else {
    // An entry is added even when nothing is kept, so that later references still count the
    // objects correctly.
    state_->objects.emplace_back();
  }
  complete_ = true;
  state_->guarded([&] { pusher_(); });
}

void binary_decoder::push_input(decoder_input_type& in) {
  if (complete_) fail_complete();
  if (!in.data) fail(text::binary_eos);
  if (!length_decoder_.complete) {
    if (!feed_header(length_decoder_, in)) return;
    const std::uint32_t header = length_decoder_.value;
    if (!(header & 1)) {
      const std::uint32_t index = header >> 1;
      if (index >= state_->objects.size()) fail(text::binary_reference);
      const json::value& kept = state_->objects[index];
      if (!kept.is_binary()) fail(text::not_binary);
      // Held by a local object instead of through kept, which refers into the objects table, while
      // the handlers run.
      const stdx::binary bytes = kept.get_binary();
      pusher_.set_final_size(bytes.size());
      state_->guarded([&] { pusher_(bytes); });
      // A reference ends here and not in finish(), which would add the bytes to the table a second
      // time.
      complete_ = true;
      state_->guarded([&] { pusher_(); });
      return;
    }
    // Unlike an empty string, an empty byte array takes a table index: length 0 skips the loop
    // below and still reaches finish().
    length_ = header >> 1;
    state_->check_room(length_, in.pos);
    pusher_.set_final_size(length_);
    TD_LOG(applog::DEBUG) << "amf3_binary_decoder: length " << length_;
  }
  while (length_ > 0) {
    // Tested only while bytes are missing, so an array that ends exactly with the chunk finishes
    // without waiting for another.
    if (in.pos == in.data->end()) {
      in.data = nullptr;
      return;
    }
    stdx::binary piece = take_bytes(*state_, in, length_);
    state_->guarded([&] { pusher_(piece); });
    // Kept only for later references or the complete value; otherwise each piece is dropped once
    // it was pushed.
    if (state_->store_objects) pieces_.add(std::move(piece));
  }
  finish();
}

}  // namespace json::detail::amf3
