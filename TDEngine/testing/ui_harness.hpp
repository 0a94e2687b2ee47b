// Tests only: the UI as its clients see it.  A test writes its rows with the fixture of
// ui_fixture.hpp (or the face world of ui_face_world.hpp), then `serve`s them: the library is
// opened by the library service (Logic::Library, no face workers: detection is the idle
// stand-in and no recognition factory is set) and an in-process UI server on 127.0.0.1 answers
// from a method table of the harness's own, holding the core's handlers and the registration
// functions the test names, so the test handlers that other tests of this process bind into
// the engine's table (ui_test_methods.hpp) are never in the way.
//
//   const std::uint16_t port = serve({&register_library_album_methods});
//   python(port, R"({"method": "albums", "args": {}})")    the reply lines, bytes as received
//   curl(port, "/albumTypes?IncludeEmpty=true")            the HTTP reply body
//   oracle("SELECT count(*) FROM live_faces;")             sqlite3 on the closed file
//   dump(dump_mask{{"albums.serial_number"}, {"face_clusters"}})   masked, while open
//
// The library folder holds no photo files: file changes are ignored while serving, so the rows
// stay as written.  `oracle` releases the library first; its views live_albums, live_faces,
// live_persons and live_groups hold the rows not soft-deleted (`_df` NULL).
#pragma once

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "TDEngine/library/library.hpp"
#include "TDEngine/testing/ui_fixture.hpp"
#include "TDEngine/ui_core/comm_ui_server.hpp"
#include "TDEngine/ui_core/face_detection.hpp"
#include "TDEngine/ui_core/method_table.hpp"
#include "TDEngine/ui_core/ui.hpp"

namespace Logic::testing {

// A local conversation answering from a given method table.
class table_local_ui : public LocalUI {
 public:
  explicit table_local_ui(MethodTable& table) : table_(table) {}
  comm::state::handler find_method(const std::string& method) override {
    return table_.find(method);
  }

 private:
  MethodTable& table_;
};

// File changes that change no row.
class ignored_file_changes : public Library::file_changes {
 public:
  void process_file(Library::detail&, const std::string&) override {}
  void rename_file(Library::detail&, const std::string&, const std::string&) override {}
  void rename_dir(Library::detail&, const std::string&, const std::string&) override {}
  void remove_dir(Library::detail&, const std::string&) override {}
};

using dba::testing::command_output;

// A UI client in Python (standard library only): one call per line of its standard input
// ({"method", "args"}), each reply line written out exactly as it arrived; notifications
// are skipped.  With a second argument, notifications are written out too, and after the last
// reply the client reads on until a line holds that text.
inline constexpr const char* python_ui_client = R"PY(
import json, socket, sys
sock = socket.create_connection(("127.0.0.1", int(sys.argv[1])), timeout=120)
stream = sock.makefile("rwb")
until = sys.argv[2].encode() if len(sys.argv) > 2 else None
def out(line):
    sys.stdout.buffer.write(line)
    sys.stdout.buffer.flush()
for n, line in enumerate(sys.stdin.buffer, 1):
    if not line.strip():
        continue
    call = json.loads(line)
    message = {"type": 1, "id": n, "method": call["method"], "args": call.get("args", {})}
    stream.write(json.dumps(message).encode() + b"\n")
    stream.flush()
    while True:
        reply = stream.readline()
        if not reply:
            sys.exit("connection closed")
        m = json.loads(reply)
        if m.get("type") == 2 and m.get("id") == n:
            out(reply)
            break
        if until is not None:
            out(reply)
while until is not None:
    line = stream.readline()
    if not line:
        sys.exit("connection closed")
    out(line)
    if until in line:
        break
)PY";

class ui_harness_test : public ui_library_test {
 protected:
  void TearDown() override {
    stop_serving();
    ui_library_test::TearDown();
  }

  // Opens the fixture's library through the library service and serves it; returns the port.
  // `methods` bind handlers as the engine's start-up does (the core's are always bound).
  std::uint16_t serve(std::vector<MethodTable::registrar> methods) {
    close();
    Library::set_file_changes(std::make_shared<ignored_file_changes>());
    Library::open(base_, idle_face_detection()).reset();
    serving_ = true;
    library_ = Data::LibDB::db();
    methods.insert(methods.begin(), &UI::register_methods);
    table_ = std::make_unique<MethodTable>(MethodTable::ui_rows(), std::move(methods));
    server_ = make_comm_ui_server(2, std::nullopt);
    ConversationFactory factory;
    factory.local = [table = table_.get()]() -> std::shared_ptr<LocalUI> {
      return std::make_shared<table_local_ui>(*table);
    };
    server_->set_factory(std::move(factory));
    return server_->local_port();
  }

  // Stops the server and closes the library (the file is then free for the sqlite3 tool).
  void stop_serving() {
    if (server_) server_->stop(std::chrono::seconds(0));
    server_.reset();
    if (!serving_) return;
    library_.reset();
    Library::close();
    Library::set_file_changes({});
    serving_ = false;
  }
  // The library released, by whoever held it.
  void release_library() {
    stop_serving();
    close();
  }

  // The reply lines of the Python client to `calls` (one JSON object a line); with `until`,
  // the notifications too, up to the first line holding `until` after the last reply.
  std::string python(std::uint16_t port, const std::string& calls, const std::string& until = {}) {
    // Files of their own: a test may run clients at once.
    const std::string n = std::to_string(++clients_);
    const std::string script = path("ui_client" + n + ".py"), input = path("calls" + n + ".jsonl");
    std::ofstream(script) << python_ui_client;
    std::ofstream(input) << calls << "\n";
    return command_output("python3 '" + script + "' " + std::to_string(port) +
                          (until.empty() ? "" : " '" + until + "'") + " < '" + input + "'");
  }
  // The body curl receives for an HTTP GET of `target` (path and query) on the UI port.
  std::string curl(std::uint16_t port, const std::string& target) {
    return command_output("curl -sS --max-time 60 'http://127.0.0.1:" + std::to_string(port) +
                          target + "'");
  }
  static bool has_tool(const std::string& probe) {
    int status = 0;
    command_output(probe + " >/dev/null 2>&1", &status);
    return status == 0;
  }

  // sqlite3's output ("|" between columns) for `query` on the closed library file, with views
  // of the live rows of the soft-deleting tables.
  std::string oracle(const std::string& query) {
    release_library();
    const std::string script = path("oracle.sql");
    std::ofstream out(script);
    for (const char* table : {"albums", "faces", "persons", "groups"})
      out << "CREATE TEMP VIEW live_" << table << " AS SELECT * FROM \"" << table
          << "\" WHERE _df IS NULL;\n";
    out << query << "\n";
    out.close();
    return command_output("sqlite3 -batch -bail '" + base_ + "/" + Data::LibDB::data_folder + "/" +
                          Data::LibDB::main_file + "' < '" + script + "' 2>&1");
  }

  std::shared_ptr<UiServer> server_;
  std::unique_ptr<MethodTable> table_;
  bool serving_ = false;
  std::atomic<int> clients_{0};
};

}  // namespace Logic::testing
