/*
 * Keeps the arrays that a conversation's methods return and serves them as slices or as deltas.
 * Each entry point takes the store's mutex; opening and comparing then run the method through the
 * owner's dispatch, and reply_value turns the streamed reply into a value that shares existing
 * storage where it can. clamp_slice_bounds picks the rows, which stored_rows streams or
 * slice_delta compares. A record is written only after the method has succeeded, so a failed run
 * leaves the earlier array in place.
 */
#include "TDEngine/ui_core/static_array.hpp"

#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include "TDEngine/data/typed_id.hpp"
#include "TDEngine/ui_core/method_table.hpp"
#include "applog/logger.hpp"
#include "comm/exception.hpp"
#include "json/encode_json.hpp"
#include "json/pull_sources.hpp"

namespace Logic {

namespace {

const char* const k_not_array = "method did not return an array";
const char* const k_not_found = "array handle not found";

// A bare cast that tests nothing itself: it relies on clamp_slice_bounds returning 0 <= first <=
// last <= n.
std::size_t checked(std::int64_t i) { return static_cast<std::size_t>(i); }

// The content of an array or object puller that walks existing content, taken whole: shared when
// the walk covers all of it, else the members not yet taken.  Nothing (and nothing taken) for
// any other puller.
template <class P, class C>
std::optional<json::value> existing_content(P p) {
  C keep;
  // No value means another kind of puller, from which nothing was taken, so the caller can still
  // read it from the start; a null pointer means an empty walk.
  const auto first = json::detail::next_existing(p, keep);
  if (!first) return std::nullopt;
  if (!*first) return json::value(C());
  // The size test is needed too: a walk over elements 0 to 2 of 5 starts at the first element but
  // is not whole.
  if (*first == &*std::as_const(keep).begin() && p.final_size() == keep.size())
    return json::value(keep);
  C rest = p.read_all();
  C out;
  if constexpr (std::is_same_v<C, json::array_type>) {
    // The first element has already left the puller, so it goes in ahead of the rest.
    out.push_back(**first);
    for (const json::value& e : rest) out.push_back(e);
  } else {
    out.detach().insert(**first);
    for (const auto& m : rest) out.detach().insert(m);
  }
  return json::value(std::move(out));
}

std::optional<json::value> existing_whole(const json::value_puller& v) {
  if (v.kind() == json::kind::array)
    return existing_content<json::array_puller, json::array_type>(v.get_array_puller());
  if (v.kind() == json::kind::object)
    return existing_content<json::object_puller, json::object_type>(v.get_object_puller());
  return std::nullopt;
}

}  // namespace

json::value reply_value(const json::value_puller& reply) {
  if (std::optional<json::value> whole = existing_whole(reply)) return std::move(*whole);
  // An array produced element by element cannot be shared itself, but containers among its
  // elements still can, so it is rebuilt here.
  if (reply.kind() != json::kind::array) return reply.to_value();
  json::array_puller elements = reply.get_array_puller();
  json::array_type out;
  if (const std::optional<std::uint32_t> n = elements.final_size()) out.reserve(*n);
  while (const std::optional<json::value_puller> e = elements()) {
    std::optional<json::value> whole = existing_whole(*e);
    out.push_back(whole ? std::move(*whole) : e->to_value());
  }
  return json::value(std::move(out));
}

std::pair<std::int64_t, std::int64_t> clamp_slice_bounds(const json::value& args, std::int64_t n) {
  std::int64_t start = args.is_object() ? args["start"].get_integer_or(0) : 0;
  std::int64_t end = args.is_object() ? args["end"].get_integer_or(n) : n;
  if (start < 0) {
    start += n;
    if (start < 0) start = 0;
  }
  // With n = 25, an end of -30 becomes -5, start is pulled down to -5 with it, and the last test
  // turns both into 0. A start of 20 with an end of 10 gives the empty slice [10, 10).
  if (end < 0) end += n;
  if (end > n) end = n;
  if (start >= end) start = end;
  if (end < 0) start = end = 0;  // an end still negative: the empty slice
  return {start, end};
}

StaticArray::~StaticArray() {
  for (const auto& [handle, a] : arrays_) {
    TD_LOG(applog::WARNING) << "garbage collecting open array " << json::encode_json(handle) << " ("
                            << a.array.size() << " elements; " << a.method.str() << ":"
                            << json::encode_json(json::value(a.args)) << ")";
  }
}

std::size_t StaticArray::size() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return arrays_.size();
}

json::value StaticArray::new_handle() {
  static std::mutex counter_mutex;
  static std::int64_t counter = 1;
  std::int64_t n;
  {
    // Held only for the increment, so that stores of several conversations never draw the same
    // number.
    std::lock_guard<std::mutex> lock(counter_mutex);
    n = counter++;
  }
  return Data::id_to_json(Data::UiArrayHandle(n));
}

json::value StaticArray::range_object(std::int64_t b, std::int64_t e) {
  json::value r = json::value::make_object();
  r["b"] = json::value(b);
  r["e"] = json::value(e);
  return r;
}

bool refused_as_array_method(const std::string& resolved) {
  static const std::set<std::string, std::less<>> refused = {
      "arrayOpen",   "arraySlice", "arrayCompare", "arrayClose", "queryBegin", "queryPage",
      "querySwitch", "queryState", "queryEnd",     "bgAsync",    "bgCall",     "bgEnd"};
  return refused.count(resolved) != 0;
}

json::array_type StaticArray::run(const json::string_type& method, const json::object_type& args) {
  const std::string name = method.str();
  // Resolved first so that another spelling of a refused name is caught as well. The caller
  // already holds mutex_, which is not recursive, so running arraySlice from here would lock it
  // twice on one thread.
  if (refused_as_array_method(MethodTable::resolve_name(name))) {
    throw std::logic_error("method '" + name + "' cannot run as an array");
  }
  json::value result =
      reply_value(owner_.dispatch_call(name, json::value(args), comm::state::status_function()));
  if (!result.is_array()) throw std::runtime_error(k_not_array);
  return result.get_array();
}

json::value_puller StaticArray::arrayOpen(const json::value& args) {
  const json::string_type method = args["method"].get_string();
  const json::object_type call_args = args["args"].get_object();
  std::lock_guard<std::mutex> lock(mutex_);
  // Runs before the handle is looked at: if it throws, nothing is stored or replaced and no handle
  // number is used up.
  json::array_type array = run(method, call_args);
  TD_LOG(applog::DEBUG) << "arrayOpen: " << method.str() << " call complete";
  const auto n = static_cast<std::int64_t>(array.size());

  json::value handle = args["handle"];
  if (!handle.is_null()) {
    auto it = arrays_.find(handle);
    if (it != arrays_.end()) {
      TD_LOG(applog::DEBUG) << "arrayOpen: replacing array " << json::encode_json(handle);
      it->second = open_array{method, call_args, array};
    } else {
      handle = json::value();
    }
  }
  if (handle.is_null()) {
    // Only a new handle counts against the limit, so replacing an array works in a full store too.
    // Testing before new_handle means a refusal uses no number.
    if (arrays_.size() >= max_open_arrays) throw std::runtime_error("too many open arrays");
    TD_LOG(applog::DEBUG) << "register_array: storing array of size: " << n;
    handle = new_handle();
    arrays_.emplace(handle, open_array{method, call_args, array});
    TD_LOG(applog::DEBUG) << "register_array: number of open arrays: " << arrays_.size();
  }

  json::object_puller result;
  result.push_back("length", json::value_puller(n));
  result.push_back("handle", json::value_puller(handle));
  const bool sliced = !args["start"].is_null() || !args["end"].is_null();
  if (sliced) {
    const auto [first, last] = clamp_slice_bounds(args, n);
    result.push_back("data", json::stored_rows(array, checked(first), checked(last)));
  }
  result.push_back(std::nullopt);
  return json::value_puller(result);
}

json::value_puller StaticArray::arraySlice(const json::value& args) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto it = arrays_.find(args["handle"]);
  if (it == arrays_.end()) {
    TD_LOG(applog::WARNING) << "number of open arrays: " << arrays_.size();
    throw comm::not_found_error(k_not_found);
  }
  const json::array_type& array = it->second.array;
  const auto [first, last] = clamp_slice_bounds(args, static_cast<std::int64_t>(array.size()));
  return json::value_puller(json::stored_rows(array, checked(first), checked(last)));
}

json::value StaticArray::arrayCompare(const json::value& args) {
  std::lock_guard<std::mutex> lock(mutex_);
  const json::value& handle = args["handle"];
  const auto it = arrays_.find(handle);
  if (it == arrays_.end()) {
    TD_LOG(applog::WARNING) << "number of open arrays: " << arrays_.size();
    throw comm::not_found_error(k_not_found);
  }
  // Stays valid while the method runs: the mutex keeps other calls from erasing the record, and
  // std::map does not move its nodes.
  open_array& record = it->second;
  const json::string_type method =
      args["method"].is_string() ? args["method"].get_string() : record.method;
  const json::object_type call_args =
      args["args"].is_object() ? args["args"].get_object() : record.args;
  const json::array_type old = record.array;
  const auto [old_first, old_last] =
      clamp_slice_bounds(args, static_cast<std::int64_t>(old.size()));

  json::array_type now = run(method, call_args);
  TD_LOG(applog::DEBUG) << "arrayCompare: " << method.str() << " call complete";
  // The same start and end apply to each array's own length: a start of -10 gives rows 15 to 24 of
  // an old array of 25, but rows 20 to 29 of a new one of 30.
  const auto [first, last] = clamp_slice_bounds(args, static_cast<std::int64_t>(now.size()));

  json::value result = json::value::make_object();
  result["handle"] = handle;
  result["length"] = json::value(static_cast<std::int64_t>(now.size()));
  result["delta"] = json::value(
      slice_delta(old, checked(old_first), checked(old_last), now, checked(first), checked(last)));
  // Written last, so that an exception from the run or the delta keeps the old record. The whole
  // new array is stored, not just the compared slice.
  record = open_array{method, call_args, now};
  return result;
}

json::value StaticArray::arrayClose(const json::value& args) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (arrays_.erase(args["handle"]) != 0) {
    TD_LOG(applog::DEBUG) << "number of open arrays: " << arrays_.size();
  } else {
    TD_LOG(applog::WARNING) << "array handle not found (number of open arrays: " << arrays_.size()
                            << ")";
  }
  return json::value();
}

json::array_type StaticArray::slice_delta(const json::array_type& old, std::size_t old_first,
                                          std::size_t old_last, const json::array_type& now,
                                          std::size_t now_first, std::size_t now_last) {
  // First index of each value of the old slice (values ordered as JSON values: 1 and 1.0
  // differ).  Pointers into `old`, which outlives the map.
  struct less_ptr {
    bool operator()(const json::value* a, const json::value* b) const { return *a < *b; }
  };
  std::map<const json::value*, std::int64_t, less_ptr> index;
  for (std::size_t i = old_first; i < old_last; ++i) {
    // emplace keeps an entry already there, so a repeated value stays at its first index: A, A, B
    // gives A at 0 and B at 2.
    index.emplace(&old[i], static_cast<std::int64_t>(i - old_first));
  }

  json::array_type delta;
  // The open run is [b, e) in indices of the old slice, and b == e means none. A run and pending
  // values are never open together, because each is flushed before the other starts; that keeps
  // the entries in the new slice's order.
  std::int64_t b = 0, e = 0;
  json::array_type pending;
  const auto flush_run = [&] {
    if (e == b) return;
    delta.push_back(e - b == 1 ? json::value(b) : range_object(b, e));
    b = e = 0;
  };
  const auto flush_pending = [&] {
    if (pending.empty()) return;
    // New values travel inside an array, so a new integer 3 goes out as [3] and cannot be taken
    // for old index 3.
    delta.push_back(json::value(std::move(pending)));
    pending = json::array_type();
  };
  for (std::size_t i = now_first; i < now_last; ++i) {
    const auto found = index.find(&now[i]);
    if (found == index.end()) {
      flush_run();
      pending.push_back(now[i]);
      continue;
    }
    flush_pending();
    const std::int64_t k = found->second;
    // From A, B, C, D to B, C, X, A: B opens [1, 2), C extends it to [1, 3), X flushes that range
    // and waits in pending, A flushes [X] and opens [0, 1), which goes out as 0 at the end.
    if (e == k && e != b) {
      ++e;
    } else {
      flush_run();
      b = k;
      e = k + 1;
    }
  }
  if (!pending.empty()) {
    flush_pending();
  } else {
    flush_run();
  }
  return delta;
}

}  // namespace Logic
