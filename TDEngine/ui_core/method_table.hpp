// Logic::MethodTable: the UI method names and the handlers behind them.
//
// Every row of the table is data: its names (aliases share one handler), the kind of
// conversation it needs (any UI, or a local UI only) and the kind of result it gives.  Handlers
// attach through bind(); a row nobody bound answers, after the conversation check, the runtime
// error "not implemented".  The table closes at its first lookup: the registration functions
// run once (std::call_once), then the table is only read, without a lock.
//
// A lookup takes the name as it arrived: it is split at each "." and every later part that is
// not empty gets its first byte in upper case ("album.types" finds "albumTypes").
//
// Thread-safety: bind() runs inside the registration functions (or before the first lookup on
// one thread); find() may run on any thread at any time.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "comm/exception.hpp"
#include "comm/state.hpp"
#include "json/pull_types.hpp"
#include "json/value.hpp"

namespace Logic {

class UI;
class LocalUI;

enum class conversation_kind { any_ui, local_ui };
enum class result_kind { value, puller, object, integer };

class MethodTable {
 public:
  using registrar = std::function<void(MethodTable&)>;

  struct row {
    const char* names;  // one name, or aliases joined by "="
    conversation_kind conversation;
    result_kind result;
  };

  // A table of `rows` whose handlers the `registrars` bind when it closes.
  MethodTable(std::vector<row> rows, std::vector<registrar> registrars);
  MethodTable(const MethodTable&) = delete;
  MethodTable& operator=(const MethodTable&) = delete;

  // The process-wide UI table, with its rows and the registration functions added so far.
  static MethodTable& ui();
  // The rows of the UI table.
  static const std::vector<row>& ui_rows();
  // Adds a registration function to the UI table.  std::logic_error "method table is closed"
  // once the UI table has been looked into.
  static void add_ui_registrar(registrar r);

  // The name a lookup searches for (dots removed, later parts capitalised).
  static std::string resolve_name(std::string_view incoming);

  // Binds `handler` (callable as Result(Conversation&, const json::value&)) to the row holding
  // `name`, for every name of that row.  std::logic_error for an unknown name, a row bound
  // already, a Conversation or Result unlike the row's, or a closed table.
  template <class Conversation, class F>
  void bind(std::string_view name, F handler) {
    using result = std::invoke_result_t<F&, Conversation&, const json::value&>;
    bind_row(name, conversation_of<Conversation>(), result_of<result>(),
             [h = std::move(handler)](comm::state& s, const json::value& args) {
               auto* c = dynamic_cast<Conversation*>(&s);
               if (!c) throw comm::method_not_found();
               check_text_arguments(args);
               return json::value_puller(to_reply(h(*c, args)));
             });
  }

  // Strings inside the engine are UTF-8: a call whose arguments hold a string or a name that is
  // not is refused before its handler runs, so that nothing it would store or send holds one.
  // Throws comm::malformed_call "argument '<name>' is not valid UTF-8" naming the top-level
  // argument (the request headers of an HTTP call are not arguments and are not looked at).
  static void check_text_arguments(const json::value& args);

  // bind() of a handler written for every UI conversation, `json::value h(UI&, args)`, for the
  // conversations of kind Conversation (UI or LocalUI).
  template <class Conversation>
  void bind_ui(std::string_view name, json::value (*h)(UI&, const json::value&)) {
    bind<Conversation>(name, [h](Conversation& c, const json::value& args) { return h(c, args); });
  }

  // The handler of an incoming name, or an empty one.  Closes the table on its first call.
  comm::state::handler find(std::string_view incoming);
  // Whether the table has closed.
  bool closed() const { return closed_.load(); }

 private:
  struct entry {
    const row* source;
    bool bound;
    comm::state::handler handler;
  };

  template <class C>
  static constexpr conversation_kind conversation_of() {
    static_assert(std::is_same_v<C, UI> || std::is_same_v<C, LocalUI>);
    return std::is_same_v<C, UI> ? conversation_kind::any_ui : conversation_kind::local_ui;
  }
  template <class R>
  static constexpr result_kind result_of() {
    if constexpr (std::is_same_v<R, json::value_puller>)
      return result_kind::puller;
    else if constexpr (std::is_same_v<R, json::object_type>)
      return result_kind::object;
    else if constexpr (std::is_same_v<R, std::int64_t>)
      return result_kind::integer;
    else {
      static_assert(std::is_same_v<R, json::value>, "a handler returns a JSON value");
      return result_kind::value;
    }
  }
  static json::value_puller to_reply(json::value_puller p) { return p; }
  static json::value_puller to_reply(const json::value& v) { return json::value_puller(v); }
  static json::value_puller to_reply(const json::object_type& o) {
    return json::value_puller(json::value(o));
  }
  static json::value_puller to_reply(std::int64_t i) { return json::value_puller(i); }

  void bind_row(std::string_view name, conversation_kind conversation, result_kind result,
                comm::state::handler handler);
  void close();

  const std::vector<row> rows_;
  std::vector<registrar> registrars_;
  std::map<std::string, entry, std::less<>> entries_;  // every name of every row
  std::once_flag once_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> closing_{false};
};

}  // namespace Logic
