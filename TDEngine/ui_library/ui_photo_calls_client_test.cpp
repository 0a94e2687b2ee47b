// The photo calls as UI clients meet them on an in-process UI server (testing/ui_harness.hpp):
// a grid's thumbnail requests, by RPC and by HTTP GET, decode on the photo pool, and the UI
// server's threads go on answering every other connection meanwhile.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>

#include "TDEngine/data/image_tables.hpp"
#include "TDEngine/testing/ui_harness.hpp"
#include "TDEngine/ui_core/ui_methods.hpp"

namespace Logic {
namespace ui_photo_calls_client_test {

using Data::Lib::ImageId;
using Data::Lib::Images;

// Holds every thumbnail decode until released, and counts the requests that decode or wait for
// another's decode.
class decode_gate {
 public:
  decode_gate() {
    Images::set_thumbnail_decode_hook([this](ImageId) {
      std::unique_lock lock(mutex_);
      ++requests_;
      changed_.notify_all();
      changed_.wait(lock, [&] { return released_; });
    });
    Images::set_thumbnail_join_hook([this](ImageId) {
      std::lock_guard lock(mutex_);
      ++requests_;
      changed_.notify_all();
    });
  }
  ~decode_gate() {
    release();
    Images::set_thumbnail_decode_hook({});
    Images::set_thumbnail_join_hook({});
  }
  decode_gate(const decode_gate&) = delete;
  decode_gate& operator=(const decode_gate&) = delete;

  bool wait_requests(int n) {
    std::unique_lock lock(mutex_);
    // A guard only: on two busy processors the pool's workers, below normal priority, may take
    // many seconds to read a photo's rows.
    return changed_.wait_for(lock, std::chrono::seconds(80), [&] { return requests_ >= n; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int requests_ = 0;
  bool released_ = false;
};

class PhotoCallsOverTheSocket : public testing::ui_harness_test {
 protected:
  void SetUp() override {
    ui_harness_test::SetUp();
    if (!has_tool("python3 --version") || !has_tool("curl --version"))
      GTEST_SKIP() << "python3 or curl missing";
    populate();
  }
};

// A grid's requests for a photo whose thumbnail is not stored take the UI server's two threads
// as long as they wait for its decode, unless they wait elsewhere: a new connection's "version"
// and the processing status are answered while the decode is held.  The requests then get the
// decode's outcome (the harness's library holds no files).
TEST_F(PhotoCallsOverTheSocket, OtherCallsAreAnsweredWhileAGridDecodes) {
  const std::uint16_t port = serve({&register_photo_query_methods});
  decode_gate gate;
  auto rpc = std::async(std::launch::async, [&] {
    return python(port, R"({"method": "getPhotoThumbnail", "args": {"ImageId": 53}})");
  });
  auto http =
      std::async(std::launch::async, [&] { return curl(port, "/getPhotoThumbnail?ImageId=53"); });
  if (!gate.wait_requests(2)) {
    gate.release();  // before the requests' futures wait for their clients
    FAIL() << "the grid's requests never reached the decode";
  }
  auto other = std::async(std::launch::async, [&] {
    return python(port, R"({"method": "version", "args": {"protocolVersion": 1}})"
                        "\n"
                        R"({"method": "ProcessingStatus", "args": {}})");
  });
  // Held behind the grid, the other calls would wait for good: the time is only a guard.
  const bool answered = other.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  gate.release();
  EXPECT_TRUE(answered) << "other calls waited behind the grid's decode";
  const std::string replies = other.get();
  EXPECT_NE(replies.find(R"("id":1,"code":0,"data":{)"), std::string::npos) << replies;
  EXPECT_NE(replies.find(R"("id":2,"code":0,"data":)"), std::string::npos) << replies;
  const std::string thumbnail = rpc.get();
  EXPECT_NE(thumbnail.find(R"x("code":6,"error":"runtime error (was: image file not available)")x"),
            std::string::npos)
      << thumbnail;
  EXPECT_NE(http.get().find("image file not available"), std::string::npos);
}

}  // namespace ui_photo_calls_client_test
}  // namespace Logic
