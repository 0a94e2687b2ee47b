// Logic::StaticArray: the open arrays of one conversation.  A client runs a method that returns
// a long array once ("arrayOpen"), keeps it here under a handle ("ah" + number), reads it in
// slices ("arraySlice"), re-runs the method and receives only a delta against the slice it
// holds ("arrayCompare"), and closes it ("arrayClose").
//
// The owner (a UI conversation or a peer conversation) runs the method through its own
// dispatch, so only methods the owner may call are reachable.  Stored arrays are never changed
// in place, only replaced; slices stream from the shared storage after the store's mutex is
// released.  The methods of arrays, live queries and background starts/ends are refused as the
// array's method: they would take this store's mutex again, or wait for a thread that waits for
// it.
//
// Thread-safety: every method holds the store's mutex for its whole run, the dispatched method
// included.  The handle counter is process-wide with a lock of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <utility>

#include "comm/state.hpp"
#include "json/pull_types.hpp"
#include "json/value.hpp"

namespace Logic {

// The slice [first, second) that "start" and "end" of `args` select in an array of `n`
// elements: a member that is absent or not an integer takes its default (0, n); a negative
// start counts from the end and stops at 0; a negative end counts from the end; end stops at n;
// a start not below the end gives the empty slice at the end.
std::pair<std::int64_t, std::int64_t> clamp_slice_bounds(const json::value& args, std::int64_t n);

// Whether a method (its resolved name) may not run as an open array or a live query: each of
// these takes an array or query store's mutex again, or starts or ends a background thread while
// such a store's mutex is held.
bool refused_as_array_method(const std::string& resolved);

// The complete value of a method's reply, as json::value_puller::to_value gives it, but an array
// or object the reply walks whole (also an element of an array) is the existing one, shared
// rather than copied member by member.
json::value reply_value(const json::value_puller& reply);

class StaticArray {
 public:
  static constexpr std::size_t max_open_arrays = 1000;

  explicit StaticArray(comm::state& owner) : owner_(owner) {}
  // Logs every array still open at WARNING.
  ~StaticArray();
  StaticArray(const StaticArray&) = delete;
  StaticArray& operator=(const StaticArray&) = delete;

  json::value_puller arrayOpen(const json::value& args);
  json::value_puller arraySlice(const json::value& args);
  json::value arrayCompare(const json::value& args);
  json::value arrayClose(const json::value& args);

  // Entries that rebuild `now` from `old`: an integer k appends old[k], {"b": i, "e": j}
  // appends old[i..j), an array appends its values.
  static json::array_type slice_delta(const json::array_type& old, std::size_t old_first,
                                      std::size_t old_last, const json::array_type& now,
                                      std::size_t now_first, std::size_t now_last);
  static json::array_type slice_delta(const json::array_type& old, const json::array_type& now) {
    return slice_delta(old, 0, old.size(), now, 0, now.size());
  }
  static json::value range_object(std::int64_t b, std::int64_t e);

  std::size_t size() const;

 private:
  struct open_array {
    json::string_type method;
    json::object_type args;
    json::array_type array;
  };

  // Runs `method` through the owner and returns its array; refuses the methods named above.
  json::array_type run(const json::string_type& method, const json::object_type& args);
  static json::value new_handle();

  comm::state& owner_;
  mutable std::mutex mutex_;
  std::map<json::value, open_array> arrays_;
};

}  // namespace Logic
