/*
 * Receives the method calls of a connected UI and passes them to the handlers bound by name in
 * register_methods(). Most calls go straight through RemoteState::process_call, while photo calls
 * of a local UI are posted to photo_calls. Live queries, background calls and open arrays belong
 * to the single UI object, and the connection's events attach, cancel or join them. The objects
 * must be owned by a shared_ptr, as the create() functions ensure, because connected() and
 * process_call() ask for one. The local UI's name is the exception: it is one text for the whole
 * process, behind a mutex.
 */
#include "TDEngine/ui_core/ui.hpp"

#include <utility>

#include "TDEngine/data/libdb/library_db.hpp"
#include "TDEngine/ui_core/notifier.hpp"
#include "TDEngine/ui_core/photo_calls.hpp"
#include "comm/connection.hpp"
#include "comm/protocol.hpp"

namespace Logic {

namespace {

struct local_ui_text {
  std::mutex mutex;
  std::string text;
};

local_ui_text& ui_text() {
  static local_ui_text t;
  return t;
}

}  // namespace

void set_local_ui_string(const std::string& text) {
  std::lock_guard<std::mutex> lock(ui_text().mutex);
  ui_text().text = text;
}

// Returns a copy made under the lock, so a later set_local_ui_string() cannot change it while the
// caller reads it.
std::string local_ui_string() {
  std::lock_guard<std::mutex> lock(ui_text().mutex);
  return ui_text().text;
}

// An "idString" of 7, say, is removed and the negotiation goes on without it; a text is passed on
// and may also be stored as the local UI's name.
json::value RemoteState::version(const json::value& args) {
  const json::value& id = args["idString"];
  if (!id.is_null() && !id.is_string()) {
    // A peer name that is not text is ignored, not an error of the negotiation.
    json::value without = args;
    without.erase("idString");
    return comm::state::version(without);
  }
  // Negotiated before the name is stored, so a negotiation that throws leaves the earlier name in
  // place.
  json::value result = comm::state::version(args);
  if (!id.is_string()) return result;
  // Only a LocalUI whose peer is on the loopback interface may set the name; the latest one
  // replaces any before it.
  if (auto* ui = dynamic_cast<LocalUI*>(this); ui && ui->peer_is_loopback()) {
    set_local_ui_string(id.get_string().str());
  }
  return result;
}

UI::UI(bool is_local) : local(is_local), background_calls_(*this), open_arrays_(*this) {}

UI::~UI() = default;

// Attaching cannot move to the constructor: shared_from_this() needs a shared_ptr that already
// owns the object.
void UI::connected() { live_queries_.attach(shared_from_this()); }

void UI::interrupt() {
  live_queries_.cancel();
  background_calls_.interrupt_local();
}

void UI::connection_shutdown() {
  // Queries are cancelled before the join, so their cancelling does not depend on how long the
  // join takes.
  live_queries_.cancel();
  background_calls_.join_local();
}

comm::state::handler UI::find_method(const std::string& method) {
  return MethodTable::ui().find(method);
}

void UI::process_call(const std::string& method, const json::value& args,
                      const comm::call_context& context) {
  if (!local || !photo_calls::is_photo_call(method)) {
    RemoteState::process_call(method, args, context);
    return;
  }
  // A decode waits for no turn on the UI server's threads: they answer every connection.
  std::shared_ptr<UI> self = std::static_pointer_cast<UI>(shared_from_this());
  photo_calls::call c;
  // A plain pointer, which stays valid while `run` below holds the UI.
  c.owner = self.get();
  // Holds the UI weakly, so this check does not keep it alive; a UI that is gone counts as closed.
  c.closed = [weak = std::weak_ptr<UI>(self)] {
    const std::shared_ptr<UI> ui = weak.lock();
    return !ui || ui->connection_closed();
  };
  // Method, arguments and context are copied because the references may end before the call runs.
  // The base version is named explicitly: the override would post the call again instead of
  // running it.
  c.run = [self, method, args, context] { self->RemoteState::process_call(method, args, context); };
  photo_calls::post(std::move(c));
}

// A missing protocol or connection counts as closed, as does a connection whose reason is no
// longer ACTIVE.
bool UI::connection_closed() const {
  const std::shared_ptr<comm::protocol> p = try_protocol();
  if (!p) return true;
  const std::shared_ptr<comm::connection> c = p->try_connection();
  return !c || c->reason() != comm::connection::ACTIVE;
}

// Builds a new object on each call, so callers do not share one.
std::shared_ptr<dba::db_sqlite> UI::library_db() {
  return std::make_shared<dba::db_sqlite>(*Data::LibDB::db());
}

// "handle" wins over "Handle", which is read only when the first is null: with 3 and 9 given, 3 is
// applied.
json::value UI::undo(const json::value& args) {
  const json::value& lower = args["handle"];
  undo_state_.apply(lower.is_null() ? args["Handle"] : lower);
  return json::value();
}

json::value UI::ProcessingStatus(const json::value&) const { return Notifier::get_statuses(); }

json::value UI::GetStatus(const json::value& args) const {
  return json::value(Notifier::get_status(args["Name"].get_string().str()));
}

// The strings are the names find_method() looks up, so changing one breaks the callers that send
// it. Handlers bound to LocalUI take that type as their receiver, not a plain UI.
void UI::register_methods(MethodTable& table) {
  table.bind<UI>("version", [](UI& ui, const json::value& a) { return ui.version(a); });
  table.bind<UI>("ProcessingStatus",
                 [](UI& ui, const json::value& a) { return ui.ProcessingStatus(a); });
  table.bind<UI>("GetStatus", [](UI& ui, const json::value& a) { return ui.GetStatus(a); });
  table.bind<LocalUI>("undo", [](LocalUI& ui, const json::value& a) { return ui.undo(a); });

  table.bind<UI>("bgAsync",
                 [](UI& ui, const json::value& a) { return ui.background_calls().bgAsync(a); });
  table.bind<UI>("bgCall",
                 [](UI& ui, const json::value& a) { return ui.background_calls().bgCall(a); });
  table.bind<UI>("bgEnd",
                 [](UI& ui, const json::value& a) { return ui.background_calls().bgEnd(a); });
  table.bind<UI>("bgGet",
                 [](UI& ui, const json::value& a) { return ui.background_calls().bgGet(a); });

  table.bind<UI>("arrayOpen",
                 [](UI& ui, const json::value& a) { return ui.open_arrays().arrayOpen(a); });
  table.bind<UI>("arraySlice",
                 [](UI& ui, const json::value& a) { return ui.open_arrays().arraySlice(a); });
  table.bind<UI>("arrayClose",
                 [](UI& ui, const json::value& a) { return ui.open_arrays().arrayClose(a); });
  table.bind<UI>("arrayCompare",
                 [](UI& ui, const json::value& a) { return ui.open_arrays().arrayCompare(a); });

  // Page-producing queries return a json::value_puller, unlike queryState and queryEnd below,
  // which return their result directly.
  table.bind<LocalUI>("queryBegin", [](LocalUI& ui, const json::value& a) -> json::value_puller {
    return json::value_puller(ui.live_queries().queryBegin(a));
  });
  table.bind<LocalUI>("queryPage", [](LocalUI& ui, const json::value& a) -> json::value_puller {
    return json::value_puller(ui.live_queries().queryPage(a));
  });
  table.bind<LocalUI>("querySwitch", [](LocalUI& ui, const json::value& a) -> json::value_puller {
    return json::value_puller(ui.live_queries().querySwitch(a));
  });
  table.bind<LocalUI>("queryState", [](LocalUI& ui, const json::value& a) {
    return ui.live_queries().queryState(a);
  });
  table.bind<LocalUI>(
      "queryEnd", [](LocalUI& ui, const json::value& a) { return ui.live_queries().queryEnd(a); });

  // The class name is needed: without it this function would call itself.
  LocalUI::register_methods(table);
}

std::shared_ptr<LocalUI> LocalUI::create(const std::shared_ptr<comm::connection>&) {
  // The deleter is a lambda inside a member function and so has the class's own access;
  // std::make_shared would need a public constructor.
  return std::shared_ptr<LocalUI>(new LocalUI(), [](LocalUI* p) { delete p; });
}

// False when the protocol or connection is already gone, so version() then leaves the stored name
// alone.
bool LocalUI::peer_is_loopback() {
  const std::shared_ptr<comm::protocol> p = try_protocol();
  if (!p) return false;
  const std::shared_ptr<comm::connection> c = p->try_connection();
  return c && c->is_loopback();
}

std::shared_ptr<RemoteUI> RemoteUI::create(const std::shared_ptr<comm::state>& parent) {
  std::shared_ptr<RemoteUI> ui(new RemoteUI(), [](RemoteUI* p) { delete p; });
  // The parent is set after construction because set_parent() takes the finished shared_ptr.
  comm::state::set_parent(ui, parent);
  return ui;
}

}  // namespace Logic
