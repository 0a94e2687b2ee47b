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
  // A decoder destroyed before its end hands its pusher to the state together with the message,
  // since the pusher has not had its end call.
  if (!complete_) state_->left_unfinished(text::array_unfinished, pusher_);
}

json::value array_decoder::get_complete_value() const {
  TD_ASSERT(complete_ && state_->store_objects);
  return kept_;
}

void array_decoder::value_known(const value_pusher& pusher) {
  state_->guarded([&] { pusher_(pusher); });
}

// Replays an array already in the object table. A slot gets its value once its array is complete,
// so a reference from inside the array to itself finds the placeholder and fails as not an array.
void array_decoder::push_reference(std::uint32_t index) {
  if (index >= state_->objects.size()) fail(text::array_reference);
  kept_ = state_->objects[index];
  if (!kept_.is_array()) fail(text::not_array);
  const array_type& elements = kept_.get_array();
  pusher_.set_final_size(static_cast<std::uint32_t>(elements.size()));
  if (!elements.empty()) {
    state_->guarded([&] {
      pusher_(array_pusher::iterator(elements.begin()), array_pusher::iterator(elements.end()));
    });
  }
  complete_ = true;
  state_->guarded([&] { pusher_(); });
}

// Resumes where the last chunk ended: length_decoder_, associative_read_, element_ and length_
// record the stage reached. A null in.data on entry means the end of the input; on return it means
// that the chunk is used up and more is needed.
void array_decoder::push_input(decoder_input_type& in) {
  if (complete_) fail_complete();
  if (!in.data) fail(text::array_eos);
  if (!length_decoder_.complete) {
    if (!feed_header(length_decoder_, in)) return;
    const std::uint32_t header = length_decoder_.value;
    // Bit 0 tells an inline body from a reference: header 7 is an inline array of 3 elements,
    // header 2 refers to table entry 1.
    if (!(header & 1)) return push_reference(header >> 1);
    length_ = header >> 1;
    state_->check_room(length_, in.pos);
    // The slot is taken before the elements are read, so containers nested inside get later
    // indexes; the value goes in at completion.
    index_ = state_->objects.size();
    state_->objects.emplace_back();
    pusher_.set_final_size(length_);
  }
  if (!associative_read_) {
    if (need_more(in)) return;
    if (static_cast<std::uint8_t>(*in.pos) != empty_string) fail(text::not_dense);
    ++in.pos;
    associative_read_ = true;
    if (state_->store_objects) built_.reserve(std::min(length_, max_reserved_elements));
  }
  while (true) {
    if (element_) {
      element_->push_input(in);
      // Data left non-null means the element is complete, even if it ended on the chunk's last
      // byte, so its value may be taken now.
      if (!in.data) return;
      if (state_->store_objects) built_.push_back(element_->get_complete_value());
      element_.reset();
    }
    // length_ counts the elements not yet started, so the test comes after the current one is
    // stored. With length 0 the array ends here without asking for another byte.
    if (length_ == 0) break;
    if (need_more(in)) return;
    element_.emplace(state_, static_cast<value_sink*>(this), depth_);
    --length_;
  }
  if (state_->store_objects) {
    kept_ = json::value(array_type(std::move(built_)));
    state_->objects[index_] = kept_;
  }
  // Set before the end call, so that if this call raises an error the destructor does not report
  // the array as unfinished too.
  complete_ = true;
  state_->guarded([&] { pusher_(); });
}

// ---- traits ----

void traits_decoder::push_input(decoder_input_type& in) {
  if (!in.data) fail(text::object_eos);
  if (!length_decoder_.complete) {
    if (!feed_header(length_decoder_, in)) return;
    // The low bits are read in turn: bit 0 clear is an object reference, bit 1 clear a traits
    // reference, bit 2 set externalizable, bit 3 set dynamic, and the rest counts sealed names. So
    // 0x0B is an inline dynamic object without sealed names, 0x01 one using traits 0, and 0x23 a
    // sealed one with two names.
    const std::uint32_t h = length_decoder_.value;
    auto& objects = state_->objects;
    if (!(h & 1)) {
      const std::uint32_t index = h >> 1;
      if (index >= objects.size()) {
        TD_LOG(applog::WARNING) << "object reference " << index << " beyond " << objects.size();
        fail(text::object_reference);
      }
      referenced_ = objects[index];
      // Null is the placeholder a slot holds until its object is finished, so a reference from
      // within an object to itself ends here.
      if (referenced_.is_null()) fail(text::recursive_reference);
      is_reference_ = true;
      complete_ = true;
      return;
    }
    index_ = objects.size();
    objects.emplace_back();
    if (!(h & 2)) {
      const std::uint32_t index = h >> 2;
      if (index >= state_->traits.size()) fail(text::traits_reference);
      traits_ = state_->traits[index];
      complete_ = true;
      return;
    }
    traits_ = std::make_shared<object_traits>();
    if (h & 4) {
      traits_->kind = traits_kind::externalizable;
    } else {
      traits_->kind = (h & 8) ? traits_kind::dynamic : traits_kind::sealed;
      names_left_ = h >> 4;
      // Each sealed member takes at least a name byte and a value byte.
      state_->check_room(std::uint64_t(names_left_) * 2, in.pos);
    }
    // Entered into the table while the names are still to come. No later object can see them half
    // read, because the object decoder finishes these traits before it starts on the members.
    state_->traits.push_back(traits_);
  }
  stdx::const_string name;
  while (true) {
    if (name_) {
      name_->push_input(in);
      if (!in.data) return;
      add_name(name_->complete_string());
      name_.reset();
    }
    if (class_read_ && names_left_ == 0) {
      complete_ = true;
      return;
    }
    if (need_more(in)) return;
    if (read_whole_string(*state_, in, name))
      add_name(name);
    else
      name_.emplace(state_, boost::none);
  }
}

void traits_decoder::add_name(const stdx::const_string& name) {
  // The first string is the class name, even if it is empty, hence a flag and not a test of the
  // name.
  if (!class_read_) {
    traits_->class_name = name;
    class_read_ = true;
  } else {
    traits_->members.push_back(name);
    --names_left_;
  }
}

// ---- objects ----

object_decoder::~object_decoder() {
  if (!complete_) state_->left_unfinished(text::object_unfinished, get_value_pusher());
}

value_pusher object_decoder::get_value_pusher() const {
  return pusher_ ? *pusher_ : value_pusher();
}

json::value object_decoder::get_complete_value() const {
  TD_ASSERT(complete_ && state_->store_objects);
  return complete_value_;
}

// Called by the part that reads the body, at its end and before its last push. It fills the slot
// that the traits decoder reserved; references do not pass here.
void object_decoder::finish(json::value v) {
  if (state_->store_objects) {
    complete_value_ = std::move(v);
    state_->objects[traits_decoder_.index()] = complete_value_;
  }
  complete_ = true;
}

void object_decoder::start_internal() {
  const std::shared_ptr<object_traits>& traits = traits_decoder_.traits();
  if (traits->kind == traits_kind::externalizable) {
    TD_LOG(applog::DEBUG) << "amf3 externalizable object: " << traits->class_name;
    const std::string_view name = traits->class_name.view();
    if (name == stream_string_class)
      internal_ = make_stream_string(*this);
    else if (name == stream_binary_class)
      internal_ = make_stream_binary(*this);
    else if (name == stream_array_class)
      internal_ = make_stream_array(*this);
    else
      fail(text::externalizable);
  } else {
    internal_ = make_members(*this, traits);
  }
  // Announced before any of the body is read, so the owner can hand the pusher on and the contents
  // follow as they arrive.
  pusher_ = internal_->pusher();
  owner_->announce(*pusher_);
}

void object_decoder::push_input(decoder_input_type& in) {
  if (complete_) fail_complete();
  if (!in.data) fail(text::object_eos);
  if (!internal_) {
    if (!traits_decoder_.complete()) {
      traits_decoder_.push_input(in);
      if (!in.data) return;
    }
    // A referenced object is known in full at once: its pusher is made from the stored value, and
    // it takes no slot of its own.
    if (traits_decoder_.is_reference()) {
      complete_value_ = traits_decoder_.referenced();
      pusher_ = value_pusher(complete_value_);
      complete_ = true;
      owner_->announce(*pusher_);
      return;
    }
    start_internal();
  }
  internal_->push_input(*this, in);
}

namespace {

// ---- stream strings and byte arrays: chunks of a plain U29 count and bytes, then 0x00 ----

template <class Pusher, class Piece>
class internal_stream final : public object_decoder::internal_base {
 public:
  // Alternates between counts and bytes: 03 61 62 63 00 is a chunk of three bytes and then the
  // end. left_ is what remains of the current chunk and length_ a count being read; with neither,
  // the next byte is the end marker or starts a count.
  void push_input(object_decoder& owner, decoder_input_type& in) override {
    decoder_state& state = *owner.state();
    while (true) {
      if (need_more(in)) return;
      if (left_ > 0) {
        Piece piece = take(state, in, left_);
        state.guarded([&] { pusher_(piece); });
        if (state.store_objects) pieces_.add(std::move(piece));
        continue;
      }
      if (length_) {
        feed(*length_, in);
        if (!length_->complete) {
          in.data = nullptr;
          return;
        }
        left_ = length_->value;
        length_.reset();
        // A zero count in a longer form would otherwise read as a chunk of nothing.
        if (left_ == 0) fail(text::empty_stream_chunk);
        state.check_room(left_, in.pos);
        continue;
      }
      if (static_cast<std::uint8_t>(*in.pos) == stream_end) {
        ++in.pos;
        owner.finish(state.store_objects ? joined() : json::value());
        state.guarded([&] { pusher_(); });
        return;
      }
      // The byte was only looked at: it belongs to the count, which the next round reads from it.
      length_.emplace();
    }
  }

  value_pusher pusher() const override { return pusher_; }

 private:
  static Piece take(decoder_state& state, decoder_input_type& in, std::uint32_t& left) {
    if constexpr (std::is_same_v<Piece, stdx::binary>)
      return take_bytes(state, in, left);
    else
      return take_text(state, in, left);
  }

  json::value joined() { return json::value(pieces_.join()); }

  Pusher pusher_;
  piece_list<Piece> pieces_;
  std::uint32_t left_ = 0;
  std::optional<json::amf3::uint_decoder> length_;
};

// ---- stream arrays: values back to back, then 0x00 ----

class internal_array final : public object_decoder::internal_base, value_sink {
 public:
  explicit internal_array(object_decoder& owner) : state_(owner.state()) {}

  void push_input(object_decoder& owner, decoder_input_type& in) override {
    while (true) {
      if (element_) {
        element_->push_input(in);
        if (!in.data) return;
        if (state_->store_objects) built_.push_back(element_->get_complete_value());
        element_.reset();
      }
      if (need_more(in)) return;
      // The end byte has the value of the undefined marker, so undefined cannot be an element of a
      // stream array.
      if (static_cast<std::uint8_t>(*in.pos) == stream_end) {
        ++in.pos;
        owner.finish(state_->store_objects ? json::value(array_type(std::move(built_)))
                                           : json::value());
        state_->guarded([&] { pusher_(); });
        return;
      }
      element_.emplace(state_, static_cast<value_sink*>(this), owner.depth());
    }
  }

  value_pusher pusher() const override { return pusher_; }

 private:
  void value_known(const value_pusher& pusher) override {
    state_->guarded([&] { pusher_(pusher); });
  }

  decoder_state* const state_;
  array_pusher pusher_;
  std::vector<json::value> built_;
  std::optional<value_decoder> element_;
};

// ---- sealed and dynamic objects ----

// The member names met so far in one object.  A repeated name keeps its first value, in the
// pushed object as in the kept one.  The names viewed stay alive in the string table or the
// traits for as long as the decoder.
class name_set {
 public:
  // Adds `name`; false when it was there already.
  bool insert(std::string_view name) {
    // An empty index_ means that names_ is still searched one by one. The 16th distinct name
    // copies them all into index_, which from then on is the sole record, so a large object does
    // not cost a quadratic search.
    if (index_.empty()) {
      for (std::string_view n : names_)
        if (n == name) return false;
      names_.push_back(name);
      if (names_.size() == linear_limit) index_.insert(names_.begin(), names_.end());
      return true;
    }
    return index_.insert(name).second;
  }

 private:
  static constexpr std::size_t linear_limit = 16;
  boost::container::small_vector<std::string_view, linear_limit> names_;
  std::unordered_set<std::string_view> index_;
};

std::uint32_t distinct_count(const std::vector<stdx::const_string>& names) {
  name_set set;
  std::uint32_t n = 0;
  // insert yields 1 for a new name and 0 for a repeated one: a, b, a gives 2.
  for (const auto& name : names) n += set.insert(name.view());
  return n;
}

class internal_members final : public object_decoder::internal_base, value_sink {
 public:
  internal_members(object_decoder& owner, std::shared_ptr<object_traits> traits)
      : state_(owner.state()), traits_(std::move(traits)), pusher_(boost::none) {
    // Repeated names are not pushed, so the announced size counts distinct ones. A dynamic
    // object's size is unknown until its end and is left unset.
    if (traits_->kind == traits_kind::sealed)
      pusher_.set_final_size(distinct_count(traits_->members));
  }

  // Sealed values come first, in the order of the traits and without names; a dynamic object then
  // adds name and value pairs until an empty name. A round of the loop continues a value or name
  // left open, or else starts the next one.
  void push_input(object_decoder& owner, decoder_input_type& in) override {
    const bool dynamic = traits_->kind == traits_kind::dynamic;
    const auto& sealed = traits_->members;
    while (true) {
      if (value_) {
        value_->push_input(in);
        if (!in.data) return;
        // A repeated member's value is decoded all the same, to get past its bytes and keep the
        // reference tables in step, and is then dropped.
        if (state_->store_objects && !duplicate_)
          built_.detach().emplace(name_, value_->get_complete_value());
        if (!dynamic_member_) ++position_;
        value_.reset();
        continue;
      }
      if (name_decoder_) {
        name_decoder_->push_input(in);
        if (!in.data) return;
        begin_member(name_decoder_->complete_string(), true, owner);
        name_decoder_.reset();
        continue;
      }
      if (position_ < sealed.size()) {
        if (need_more(in)) return;
        begin_member(sealed[position_], false, owner);
        continue;
      }
      if (dynamic) {
        if (need_more(in)) return;
        if (static_cast<std::uint8_t>(*in.pos) != empty_string) {
          stdx::const_string name;
          if (read_whole_string(*state_, in, name))
            begin_member(name, true, owner);
          else
            name_decoder_.emplace(state_, boost::none);
          continue;
        }
        ++in.pos;
      }
      owner.finish(state_->store_objects ? json::value(std::move(built_)) : json::value());
      state_->guarded([&] { pusher_(); });
      return;
    }
  }

  value_pusher pusher() const override { return pusher_; }

 private:
  void begin_member(const stdx::const_string& name, bool dynamic, object_decoder& owner) {
    name_ = name;
    dynamic_member_ = dynamic;
    // Decided before the value decoder exists, because value_known looks at it as soon as the
    // value announces its pusher.
    duplicate_ = !names_.insert(name.view());
    value_.emplace(state_, static_cast<value_sink*>(this), owner.depth());
  }

  void value_known(const value_pusher& pusher) override {
    if (duplicate_) return;
    state_->guarded([&] { pusher_(std::make_pair(name_, pusher)); });
  }

  decoder_state* const state_;
  const std::shared_ptr<object_traits> traits_;
  std::size_t position_ = 0;
  object_pusher pusher_;
  object_type built_;
  name_set names_;
  std::optional<string_decoder> name_decoder_;
  std::optional<value_decoder> value_;
  stdx::const_string name_;
  bool dynamic_member_ = false;
  bool duplicate_ = false;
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
