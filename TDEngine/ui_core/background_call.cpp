/*
 * Runs UI methods on threads of their own, in two kinds. bgAsync keeps its calls in a map of the
 * conversation and reports through "CallUpdate" notifications; bgCall keeps its calls as rows of
 * one in-memory database shared by the conversations, which bgGet lists and bgEnd reads and
 * removes. Both take a slot of the common cap before the thread starts, and run the method through
 * the state's dispatch_call. To end a call, its handle is taken from the map under the mutex and
 * joined outside it, because a finishing async thread needs that same mutex to leave.
 */
#include "TDEngine/ui_core/background_call.hpp"

#include <sqlite3.h>

#include <atomic>
#include <boost/exception/exception.hpp>
#include <boost/thread/thread.hpp>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "TDEngine/data/typed_id.hpp"
#include "TDEngine/ui_core/ui.hpp"
#include "applog/logger.hpp"
#include "applog/module.hpp"
#include "comm/exception.hpp"
#include "dba/handles.hpp"
#include "dba/sqlite_statement.hpp"
#include "dba/transaction.hpp"
#include "json/decode_json.hpp"
#include "json/encode_json.hpp"

namespace Logic {

namespace {

using CallId = Data::Temp::CallId;

const char* const k_calls_table = "background_calls";

// Stored calls: one in-memory database shared by every conversation, and the threads of the
// calls by id.  AUTOINCREMENT: an id is never given twice, so every thread stays reachable.
struct stored_calls {
  // Guards `threads` only. Call threads write their rows without it, through transactions on `db`.
  std::mutex mutex;
  struct entry {
    boost::thread thread;
    bool local;  // made by a local conversation
  };
  std::map<std::int64_t, entry> threads;
  dba::db_sqlite db;

  stored_calls() {
    db = dba::db_sqlite::open_memory();
    dba::unique_transaction tr(db);
    // call_code stays NULL while the call runs, becomes 0 on success and is read as a failure when
    // above 0; call_data then holds the error text. call_record and bgEnd read the columns by
    // position, 0 for callid up to 6 for call_local, so a new or moved column must be matched
    // there.
    tr.read_handle()->exec(
        "CREATE TABLE background_calls ("
        "callid INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL, "
        "call_method TEXT NOT NULL, "
        "call_args TEXT NOT NULL, "
        "call_extra TEXT NOT NULL DEFAULT 'null', "
        "call_code INTEGER, "
        "call_data TEXT NOT NULL DEFAULT 'null', "
        "call_local INTEGER NOT NULL)");
    tr.commit();
  }
};

stored_calls& stored() {
  // Created on first use; C++ makes the initialization of a local static happen once even when
  // several threads arrive together.
  static stored_calls instance;
  return instance;
}

// Counts the threads of both kinds of call, over all conversations.
struct running_count {
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t threads = 0;
};

running_count& running_threads() {
  static running_count c;
  return c;
}

// One slot of the cap on running threads, taken before a thread starts and handed to it; the
// thread gives it back as its function ends (a finished thread's handle may live on).
class running_slot {
 public:
  running_slot() {
    running_count& c = running_threads();
    std::lock_guard<std::mutex> lock(c.mutex);
    // The test and the increment share one lock, so two callers cannot both take the last slot.
    // When this throws, the constructor has not finished and no destructor runs, so the count
    // stays right.
    if (c.threads >= BackgroundCall::max_running) {
      throw std::runtime_error("too many background calls");
    }
    ++c.threads;
  }
  // The source no longer holds the slot, so its destructor does nothing and the slot is given back
  // once, however often it is moved on its way into the thread.
  running_slot(running_slot&& o) noexcept : held_(std::exchange(o.held_, false)) {}
  running_slot(const running_slot&) = delete;
  running_slot& operator=(const running_slot&) = delete;
  ~running_slot() {
    if (!held_) return;
    running_count& c = running_threads();
    std::lock_guard<std::mutex> lock(c.mutex);
    --c.threads;
    // Wakes wait_running_at_most, which checks the count again.
    c.changed.notify_all();
  }

 private:
  bool held_ = true;
};

json::value new_async_id() {
  static std::mutex counter_mutex;
  // One counter for the whole process: the ids run {"bg":0}, {"bg":1} and so on, and two
  // conversations never share one.
  static std::int64_t counter = 0;
  json::value id = json::value::make_object();
  std::lock_guard<std::mutex> lock(counter_mutex);
  id["bg"] = json::value(counter++);
  return id;
}

struct outcome {
  std::int64_t code;
  std::string text;
};

// The code and text of the exception being handled.
outcome current_failure() {
  // Rethrows the current exception to sort it by type, so this may only be called inside a catch
  // block; elsewhere a bare throw ends the program. boost::thread_interrupted does not derive from
  // std::exception and needs a handler of its own.
  try {
    throw;
  } catch (const comm::exception& e) {
    return {e.kind(), e.what()};
  } catch (const boost::thread_interrupted&) {
    return {comm::call_interrupted::kind_value, "call interrupted"};
  } catch (const std::exception& e) {
    return {comm::unknown_error::kind_value, e.what()};
  } catch (const boost::exception&) {
    return {comm::unknown_error::kind_value, "boost::exception"};
  } catch (...) {
    return {comm::unknown_error::kind_value, "unknown exception"};
  }
}

// Runs one statement with its text parameters in a transaction of its own.
void write_row(const std::string& sql, std::int64_t callid,
               const std::vector<std::string>& texts = {},
               std::optional<std::int64_t> code = std::nullopt) {
  dba::unique_transaction tr(stored().db);
  sqlite::statement st = tr.read_handle()->prepare(sql);
  // Placeholders are numbered texts first, then the code, then the call id, and the SQL must name
  // them in that order. "call_data = ?, call_code = ? WHERE callid = ?" gets 1, 2 and 3; a DELETE
  // with the id alone gets it as 1.
  int i = 1;
  for (const std::string& t : texts) st.bind_text(i++, t);
  if (code) st.bind_int64(i++, *code);
  st.bind_int64(i, callid);
  st.execDML(*tr.read_handle());
  tr.commit();
}

// The call record object of the current row of a SELECT of every column.
json::value call_record(const sqlite::statement& st) {
  std::int64_t callid = 0;
  st.column_int64(0, callid);
  std::string method, args, extra, data;
  st.column_text(1, method);
  st.column_text(2, args);
  st.column_text(3, extra);
  st.column_text(5, data);
  json::value r = json::value::make_object();
  r["id"] = Data::id_to_json(CallId(callid));
  r["method"] = json::value(method);
  json::value parsed_args = json::decode_json(args);
  parsed_args.get_object();  // an argument text that is not an object is a broken row
  r["args"] = parsed_args;
  r["extra"] = json::decode_json(extra);
  const json::value value = json::decode_json(data);
  // A NULL code means the call has not finished. The record then has a null "code", and its "data"
  // is the latest progress report, or null before the first one.
  if (sqlite3_column_type(st.get(), 4) == SQLITE_NULL) {
    r["code"] = json::value();
    r["data"] = value;
    return r;
  }
  std::int64_t code = 0;
  st.column_int64(4, code);
  r["code"] = json::value(code);
  if (code > 0) {
    // Failures are stored as a JSON string; data of another kind is not passed on as an error.
    r["error"] = value.is_string() ? value : json::value("unknown error");
  } else {
    r["data"] = value;
  }
  return r;
}

void join_unless_self(boost::thread& t) {
  // A method may end the very call it runs in, and a thread that waits for itself would never get
  // further.
  if (t.get_id() == boost::this_thread::get_id()) {
    t.detach();  // a call ending itself: it ends when its method returns
    return;
  }
  if (t.joinable()) t.join();
}

}  // namespace

// Shared with every async thread, so the mutex and the map still exist when a thread leaves after
// the BackgroundCall has gone.
struct BackgroundCall::internal {
  struct call_record {
    json::value id;
    std::string method;
    json::value args;
    boost::thread thread;
  };
  std::mutex mutex;
  std::map<json::value, std::shared_ptr<call_record>> calls;

  // Called by an async thread at its end: leaves the map unless an end or join took it.
  void leave(const json::value& id) {
    std::lock_guard<std::mutex> lock(mutex);
    const auto it = calls.find(id);
    if (it == calls.end()) return;
    // A thread cannot join itself, so it lets go of its own handle. When the entry is missing,
    // whoever took it does the joining, and the handle must stay joinable.
    it->second->thread.detach();
    calls.erase(it);
  }

  std::vector<std::shared_ptr<call_record>> take_all() {
    std::vector<std::shared_ptr<call_record>> taken;
    // Entries are taken out under the lock and joined by the caller after it is released. A thread
    // that finishes meanwhile finds no entry in leave and simply ends.
    std::lock_guard<std::mutex> lock(mutex);
    for (auto& [id, record] : calls) taken.push_back(record);
    calls.clear();
    return taken;
  }
};

BackgroundCall::BackgroundCall(UI& ui) : ui_(ui), m_internal(std::make_shared<internal>()) {
  stored();  // the shared table exists from the first conversation on
}

BackgroundCall::~BackgroundCall() {
  for (const auto& record : m_internal->take_all()) {
    record->thread.interrupt();
    join_unless_self(record->thread);
  }
}

std::size_t BackgroundCall::running() {
  running_count& c = running_threads();
  std::lock_guard<std::mutex> lock(c.mutex);
  return c.threads;
}

bool BackgroundCall::wait_running_at_most(std::size_t n, std::chrono::milliseconds guard) {
  running_count& c = running_threads();
  std::unique_lock<std::mutex> lock(c.mutex);
  // Returns false when the count is still above n once the guard time is over. With n = 0 it waits
  // until no call thread runs.
  return c.changed.wait_for(lock, guard, [&] { return c.threads <= n; });
}

json::value BackgroundCall::bgAsync(const json::value& args) {
  const std::string method(args["method"].get_string().view());
  const json::value call_args(args["args"].get_object());
  // Taken after the arguments are read and before anything is registered, so both a bad request
  // and a full cap reach the caller as an exception and leave nothing behind.
  running_slot slot;
  auto record = std::make_shared<internal::call_record>();
  record->id = new_async_id();
  record->method = method;
  record->args = call_args;
  const json::value id = record->id;

  // The thread turns this into a strong reference as it starts and holds that until its end, so
  // the state lives as long as the method runs. If the state went before that, the method is not
  // run.
  std::weak_ptr<comm::state> weak = ui_.shared_from_this();
  std::lock_guard<std::mutex> lock(m_internal->mutex);
  // The thread leaves the map under this mutex, so it finds its handle stored.
  // The thread holds copies, not the record: the record holds the thread's handle, and a cycle
  // would keep a finished thread neither joined nor detached.
  record->thread = boost::thread([weak, in = m_internal, id, method = record->method,
                                  call_args = record->args, slot = std::move(slot)]() mutable {
    // Moved into a local so that the slot is given back when the function returns, not when the
    // thread's handle is destroyed. As the first local it is also the last to go.
    const running_slot mine = std::move(slot);
    const applog::scoped_module thread_name(
        applog::module("ASYNC" + std::to_string(id["bg"].get_integer()),
                       applog::module::thread_module),
        applog::INFO);
    std::shared_ptr<comm::state> s = weak.lock();
    if (!s) {
      TD_LOG(applog::ERROR) << "state gone";
      in->leave(id);
      return;
    }
    try {
      json::value q = json::value::make_object();
      q["id"] = id;
      try {
        // Progress reports carry a null "code". The final update has code 0 with "data", or the
        // failure's code with "error", which is how a client tells them apart.
        const comm::state::status_function status = [s, id](const json::value& report) {
          json::value u = json::value::make_object();
          u["id"] = id;
          u["code"] = json::value();
          u["data"] = report;
          return s->notify("CallUpdate", u);
        };
        const json::value result = s->dispatch_call(method, call_args, status).to_value();
        q["code"] = json::value(0);
        q["data"] = result;
      } catch (...) {
        // The inner try turns what the method throws, an interruption included, into a final
        // update. The outer one deals with failures of sending that update.
        const outcome o = current_failure();
        q["code"] = json::value(o.code);
        q["error"] = json::value(o.text);
      }
      s->notify("CallUpdate", q);
    } catch (const boost::thread_interrupted&) {
      // Interrupted after its method: the call ends without a final update.
    } catch (const std::exception& e) {
      TD_LOG(applog::ERROR) << "background call: " << e.what();
    }
    // Out of the map before the state can go: the state's end joins what the map holds.
    in->leave(id);
    s.reset();
  });
  m_internal->calls.emplace(id, record);
  return id;
}

json::value BackgroundCall::bgCall(const json::value& args) {
  const std::string method(args["method"].get_string().view());
  const json::value call_args(args["args"].get_object());
  const json::value extra = args["extra"];
  // Only a boolean true asks for removal; a missing value or one of another type keeps the row.
  const bool remove_complete =
      args["remove_complete"].is_boolean() && args["remove_complete"].get_boolean();
  const bool local = ui_.local;
  running_slot slot;
  stored_calls& sc = stored();
  // Held until the thread's handle is in the map. A bgEnd for the new id or a stop_all that comes
  // in between waits here, and so finds the handle.
  std::lock_guard<std::mutex> lock(sc.mutex);
  std::int64_t callid = 0;
  {
    // Committed before the thread starts, because the thread finds its row by this id when it
    // writes progress or a result.
    dba::unique_transaction tr(sc.db);
    sqlite::statement st = tr.read_handle()->prepare(
        "INSERT INTO background_calls (call_method, call_args, call_extra, call_local) "
        "VALUES (?, ?, ?, ?)");
    st.bind_text(1, method);
    st.bind_text(2, json::encode_json(call_args));
    st.bind_text(3, json::encode_json(extra));
    st.bind_int64(4, local ? 1 : 0);
    st.execDML(*tr.read_handle());
    callid = sqlite::last_insert_rowid(tr.read_handle()->db());
    tr.commit();
  }

  std::weak_ptr<comm::state> weak = ui_.shared_from_this();
  boost::thread thread([weak, callid, method, call_args, remove_complete,
                        slot = std::move(slot)]() mutable {
    const running_slot mine = std::move(slot);
    const applog::scoped_module thread_name(
        applog::module("BG" + std::to_string(callid), applog::module::thread_module), applog::INFO);
    std::shared_ptr<comm::state> s = weak.lock();
    if (!s) {
      TD_LOG(applog::ERROR) << "state gone";
      return;
    }
    const comm::state::status_function status = [callid](const json::value& report) {
      // Each report replaces the one before and leaves call_code NULL, so bgGet shows the latest
      // progress of a call that still counts as running.
      write_row("UPDATE background_calls SET call_data = ? WHERE callid = ?", callid,
                {json::encode_json(report)});
      return true;
    };
    try {
      try {
        const json::value result = s->dispatch_call(method, call_args, status).to_value();
        // Only a success removes the row. A failed call keeps its row, so the error can still be
        // fetched.
        if (remove_complete) {
          write_row("DELETE FROM background_calls WHERE callid = ?", callid);
        } else {
          write_row("UPDATE background_calls SET call_data = ?, call_code = ? WHERE callid = ?",
                    callid, {json::encode_json(result)}, 0);
        }
      } catch (...) {
        const outcome o = current_failure();
        // The text is encoded as a JSON string because call_record decodes this column whatever
        // the outcome.
        write_row("UPDATE background_calls SET call_data = ?, call_code = ? WHERE callid = ?",
                  callid, {json::encode_json(json::value(o.text))}, o.code);
      }
    } catch (const std::exception& e) {
      TD_LOG(applog::ERROR) << "background call " << callid << ": " << e.what();
    } catch (const boost::thread_interrupted&) {
      TD_LOG(applog::WARNING) << "background call " << callid << ": interrupted while writing";
    }
  });
  sc.threads.emplace(callid, stored_calls::entry{std::move(thread), local});
  return Data::id_to_json(CallId(callid));
}

json::value BackgroundCall::bgEnd(const json::value& args) {
  const json::value v = args["id"];
  // The form of the id tells the two kinds apart: one that is not a stored call's id is looked up
  // among this conversation's async calls.
  if (!Data::is_json_id<CallId>(v)) {
    std::shared_ptr<internal::call_record> record;
    {
      std::lock_guard<std::mutex> lock(m_internal->mutex);
      const auto it = m_internal->calls.find(v);
      if (it != m_internal->calls.end()) {
        record = it->second;
        // Once the entry is gone, the thread's leave no longer detaches the handle, so the join
        // below waits for the thread's end. `record` keeps the handle alive until then.
        m_internal->calls.erase(it);
      }
    }
    if (record) {
      record->thread.interrupt();
      join_unless_self(record->thread);
    }
    // An unknown or already finished async call gets the same answer, so ending a call twice is no
    // error.
    json::value r = json::value::make_object();
    r["id"] = v;
    return r;
  }

  const std::int64_t callid = Data::id_from_json<CallId>(v).value;
  const bool local = ui_.local;
  stored_calls& sc = stored();
  boost::thread thread;
  {
    std::lock_guard<std::mutex> lock(sc.mutex);
    const auto it = sc.threads.find(callid);
    // A conversation that is not local does not interrupt a local one's call. The check on the row
    // below then answers "call not found", just as for an id that does not exist.
    if (it != sc.threads.end() && (local || !it->second.local)) {
      // Moved out so that the join happens without the mutex; other calls can be started and ended
      // while this one winds down.
      thread = std::move(it->second.thread);
      sc.threads.erase(it);
    }
  }
  if (thread.joinable()) {
    thread.interrupt();
    join_unless_self(thread);
  }

  // After the join the row holds the final outcome, for an interrupted method usually its failure
  // "call interrupted". If the call succeeded with remove_complete set, the row is already gone
  // and this ends in "call not found".
  dba::upgrade_transaction tr(sc.db);
  json::value record;
  {
    sqlite::statement st =
        tr.read_handle()->prepare("SELECT * FROM background_calls WHERE callid = ?");
    st.bind_int64(1, callid);
    if (!st.step()) throw comm::not_found_error("call not found");
    std::int64_t made_locally = 0;
    st.column_int64(6, made_locally);
    if (!local && made_locally != 0) throw comm::not_found_error("call not found");
    record = call_record(st);
  }
  {
    // Reading a record through bgEnd also uses it up: a second bgEnd with the same id finds no
    // row.
    dba::unique_transaction del(sc.db);
    sqlite::statement d =
        del.read_handle()->prepare("DELETE FROM background_calls WHERE callid = ?");
    d.bind_int64(1, callid);
    d.execDML(*del.read_handle());
    del.commit();
  }
  return record;
}

json::value BackgroundCall::bgGet(const json::value& args) const {
  // "WHERE 1" lets each filter below be appended with AND, whichever of them are present.
  std::string sql = "SELECT * FROM background_calls WHERE 1";
  std::optional<std::string> method;
  if (!args["method"].is_null()) {
    method = std::string(args["method"].get_string().view());
    sql += " AND call_method = ?";
  }
  if (!args["complete"].is_null()) {
    // True lists finished calls, failed ones included; false lists those still running; without
    // "complete" both are listed.
    sql += args["complete"].get_boolean() ? " AND call_code IS NOT NULL" : " AND call_code IS NULL";
  }
  // Conversations that are not local do not see the calls made by local ones.
  if (!ui_.local) sql += " AND call_local = 0";
  json::array_type records;
  dba::shared_transaction tr(stored().db);
  sqlite::statement st = tr.read_handle()->prepare(sql);
  // The method is the only bound filter, so its index is 1 whatever other conditions were added.
  if (method) st.bind_text(1, *method);
  while (st.step()) records.push_back(call_record(st));
  return json::value(std::move(records));
}

void BackgroundCall::interrupt_local() {
  std::lock_guard<std::mutex> lock(m_internal->mutex);
  if (m_internal->calls.empty()) return;
  TD_LOG(applog::INFO) << "BackgroundCall: interrupting " << m_internal->calls.size()
                       << " local calls";
  // Only asks the threads to stop: each notices at its next interruption point and leaves the map
  // by itself. The entries stay, so join_local can still wait for them.
  for (auto& [id, record] : m_internal->calls) record->thread.interrupt();
}

void BackgroundCall::join_local() {
  interrupt_local();
  // A call that finishes between the interruption and this point has detached itself and is not
  // waited for.
  const auto taken = m_internal->take_all();
  if (taken.empty()) return;
  TD_LOG(applog::INFO) << "BackgroundCall: join with " << taken.size() << " local calls";
  for (const auto& record : taken) join_unless_self(record->thread);
  TD_LOG(applog::INFO) << "BackgroundCall: done";
}

void BackgroundCall::stop_all() {
  stored_calls& sc = stored();
  bool logged = false;
  // A call that is being stopped may itself start another through bgCall, which lands in the
  // emptied map. The loop repeats until it finds the map empty.
  for (;;) {
    std::map<std::int64_t, stored_calls::entry> taken;
    {
      std::lock_guard<std::mutex> lock(sc.mutex);
      if (sc.threads.empty()) break;
      // Takes the whole map at once, so the joins below run without the mutex and a call's own
      // bgCall or bgEnd cannot block against them.
      taken.swap(sc.threads);
      // Logged for the first round only, so the number leaves out calls started during the stop.
      if (!logged) {
        TD_LOG(applog::INFO) << "BackgroundCall: interrupting " << taken.size() << " calls";
        logged = true;
      }
    }
    for (auto& [callid, e] : taken) {
      e.thread.interrupt();
      join_unless_self(e.thread);
    }
  }
  if (logged) TD_LOG(applog::INFO) << "BackgroundCall: done";
}

}  // namespace Logic
