// The photo calls as UI clients meet them on an in-process UI server (testing/ui_harness.hpp):
// "getPhotoThumbnail" and "getPhoto", by RPC and by HTTP GET, run on the photo pool, the UI
// server's threads go on answering every other connection meanwhile, and the requests pipelined
// behind a photo call are answered in order.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "TDEngine/testing/ui_harness.hpp"
#include "TDEngine/ui_core/photo_calls.hpp"
#include "TDEngine/ui_core/ui_methods.hpp"
#include "TDEngine/ui_library/ui_photo_files.hpp"
#include "comm/connection.hpp"
#include "comm/echo_protocol.hpp"
#include "json/decode_json.hpp"

namespace Logic {
namespace ui_photo_calls_client_test {

// The engine's photo handlers, each entered through the gate first: it counts the calls that
// enter and those that run off the pool's workers (those are never held, so that the fault
// shows at once), and while holding, keeps the pool's calls until released.
class photo_gate {
 public:
  MethodTable::registrar registrar() {
    return [this](MethodTable& table) {
      table.bind<UI>("getPhotoThumbnail", [this](UI& ui, const json::value& a) {
        enter(ui);
        return UI_PhotoFiles::getPhotoThumbnail(ui, a);
      });
      table.bind<UI>("getPhoto", [this](UI& ui, const json::value& a) {
        enter(ui);
        return UI_PhotoFiles::getPhoto(ui, a);
      });
    };
  }

  // From now: each call waits until released, or (with `read_first`) until its connection has
  // read that many requests in all, one value per call in turn.
  void hold(std::vector<std::uint32_t> read_first = {}) {
    std::lock_guard lock(mutex_);
    entered_ = elsewhere_ = 0;
    released_ = false;
    read_first_ = std::move(read_first);
  }
  bool wait_entered(int n) {
    std::unique_lock lock(mutex_);
    // A guard only: on two busy processors the pool's workers, below normal priority, may take
    // many seconds to start.
    return changed_.wait_for(lock, std::chrono::seconds(80), [&] { return entered_ >= n; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  int elsewhere() {
    std::lock_guard lock(mutex_);
    return elsewhere_;
  }

 private:
  void enter(UI& ui) {
    std::unique_lock lock(mutex_);
    const int n = entered_++;
    changed_.notify_all();
    if (!photo_calls::on_worker()) {
      ++elsewhere_;
      return;
    }
    if (read_first_.empty()) {
      changed_.wait(lock, [&] { return released_; });
      return;
    }
    // The strand has read the request to its end (and counted it): the reply that follows
    // finds the next one waiting for it.
    const std::uint32_t target = read_first_.at(n);
    lock.unlock();
    const std::shared_ptr<comm::connection> c = ui.protocol()->connection();
    const auto until = std::chrono::steady_clock::now() + comm::testing::guard;
    while (c->stats().messages_in < target && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  int entered_ = 0, elsewhere_ = 0;
  bool released_ = true;
  std::vector<std::uint32_t> read_first_;
};

class PhotoCallsOverTheSocket : public testing::ui_harness_test {
 protected:
  void SetUp() override {
    ui_harness_test::SetUp();
    if (!has_tool("python3 --version") || !has_tool("curl --version"))
      GTEST_SKIP() << "python3 or curl missing";
    populate();
  }
  std::string caption_of_photo_1() {
    return oracle("SELECT caption FROM images WHERE imageid = 1;");
  }
  photo_gate gate_;
};

// A photo call held on the pool takes none of the UI server's two threads: a new connection's
// "version" and the processing status are answered meanwhile.  The call then gets its outcome
// (the harness's library holds no files).  Photo 1 is 21 in the local UI's form of ids.
TEST_F(PhotoCallsOverTheSocket, OtherCallsAreAnsweredWhileAPhotoCallRuns) {
  const std::uint16_t port = serve({gate_.registrar()});
  for (const char* method : {"getPhotoThumbnail", "getPhoto"}) {
    for (const bool by_http : {false, true}) {
      SCOPED_TRACE(std::string(method) + (by_http ? " by HTTP GET" : " by RPC"));
      gate_.hold();
      auto call = std::async(std::launch::async, [&] {
        // "getPhoto" serves the file as it is: the harness sets no folder for rendered copies.
        return by_http ? curl(port, std::string("/") + method + "?ImageId=21&NoProcess=true")
                       : python(port, std::string(R"({"method": ")") + method +
                                          R"(", "args": {"ImageId": 21, "NoProcess": true}})");
      });
      if (!gate_.wait_entered(1)) {
        gate_.release();  // before the call's future waits for its client
        FAIL() << "the call never reached its handler";
      }
      if (gate_.elsewhere() != 0) {
        call.get();
        ADD_FAILURE() << "ran on the UI server's thread";
        continue;
      }
      auto other = std::async(std::launch::async, [&] {
        return python(port, R"({"method": "version", "args": {"protocolVersion": 1}})"
                            "\n"
                            R"({"method": "ProcessingStatus", "args": {}})");
      });
      // Held behind the photo call, the other calls would wait for good: the time is a guard.
      const bool answered = other.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
      gate_.release();
      EXPECT_TRUE(answered) << "other calls waited behind the photo call";
      const std::string replies = other.get();
      EXPECT_NE(replies.find(R"("id":1,"code":0,"data":{)"), std::string::npos) << replies;
      EXPECT_NE(replies.find(R"("id":2,"code":0,"data":)"), std::string::npos) << replies;
      const std::string outcome = call.get();
      EXPECT_NE(outcome.find("image file not available"), std::string::npos) << outcome;
    }
  }
}

// Five requests pipelined in one write, two of them photo calls that the pool answers after the
// UI server's thread has read them: thumbnail, "version", thumbnail, a caption edit and an
// unknown method.  Each gets its own answer, in order (over JSON: by its id, once), and the
// edit is applied.
TEST_F(PhotoCallsOverTheSocket, RequestsPipelinedBehindPhotoCallsAreAnsweredInOrder) {
  const std::uint16_t port = serve({gate_.registrar(), &register_photo_methods});
  {
    gate_.hold({1, 3});
    comm::testing::loopback_client http(port);
    const std::string keep = " HTTP/1.1\r\nConnection: keep-alive\r\n\r\n";
    http.send("GET /getPhotoThumbnail?ImageId=21" + keep + "GET /version?protocolVersion=1" + keep +
              "GET /getPhotoThumbnail?ImageId=37" + keep +
              "GET /editPhotoCaption?ImageId=21&Caption=%22edited%20by%20GET%22" + keep +
              "GET /noSuchMethod" + keep);
    std::vector<std::string> statuses;
    std::string bodies;
    for (int i = 0; i < 5; ++i) {
      std::string head;
      while (head.find("\r\n\r\n") == std::string::npos) head += http.read(1);
      statuses.push_back(head.substr(9, 3));
      const std::size_t at = head.find("Content-Length: ") + 16;
      bodies += http.read(std::stoul(head.substr(at, head.find("\r\n", at) - at))) + "\n";
    }
    EXPECT_EQ(statuses, (std::vector<std::string>{"500", "200", "500", "200", "405"})) << bodies;
    EXPECT_EQ(gate_.elsewhere(), 0);
  }
  {
    gate_.hold({0, 0});
    comm::testing::loopback_client rpc(port);
    const char* calls[] = {
        R"("getPhotoThumbnail","args":{"ImageId":21})", R"("version","args":{"protocolVersion":1})",
        R"("getPhotoThumbnail","args":{"ImageId":37})",
        R"("editPhotoCaption","args":{"ImageId":21,"Caption":"edited by RPC"})",
        R"("noSuchMethod","args":{})"};
    std::string write;
    for (int id = 1; id <= 5; ++id) {
      write += R"({"type":1,"id":)" + std::to_string(id) + R"(,"method":)" + calls[id - 1] + "}\n";
    }
    rpc.send(write);
    std::map<std::int64_t, std::int64_t> codes;  // id → code
    for (int i = 0; i < 5; ++i) {
      const std::string line = comm::testing::read_line(rpc);
      const json::value m = json::decode_json(line);
      EXPECT_TRUE(codes.emplace(m["id"].get_integer(), m["code"].get_integer()).second) << line;
    }
    EXPECT_EQ(codes, (std::map<std::int64_t, std::int64_t>{{1, 6}, {2, 0}, {3, 6}, {4, 0}, {5, 2}}));
    EXPECT_FALSE(rpc.readable_within(std::chrono::milliseconds(0))) << "a sixth answer";
    EXPECT_EQ(gate_.elsewhere(), 0);
  }
  EXPECT_EQ(caption_of_photo_1(), "edited by RPC\n");
}

}  // namespace ui_photo_calls_client_test
}  // namespace Logic
