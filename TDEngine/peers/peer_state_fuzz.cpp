// Fuzz target of the peer server: what another engine may send to this one's peer protocol, a
// method name and its arguments, answered by a fresh session of one of the peers over the shared
// photo library of the peer-state tests (peer_state_fixture.hpp: albums, photos with real files,
// people, faces, permission tables).  Every answer must be a reply or a comm::exception; the
// library is never written, so every input meets the same tables.
//
// Input: byte 0 picks the calling peer (1 to 4: allowed, allowed, not recognised, in a group),
// then the method name up to a line feed, then the arguments as JSON text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "TDEngine/peers/peer_state_fixture.hpp"
#include "applog/ostream_sink.hpp"

namespace {

class peer_library : public Logic::testing::peer_state_test_base {
 public:
  void TestBody() override {}
  void open() { SetUp(); }
  void close() { TearDown(); }
};

peer_library* library = nullptr;

void close_library() {
  if (library) library->close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (!library) {
    applog::remove_sink(applog::console_sink());  // refused calls are expected by the thousand
    library = new peer_library;
    library->open();
    std::atexit(close_library);
  }
  if (size < 1) return 0;
  const std::int64_t peer = 1 + data[0] % 4;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t end = text.find('\n');
  const std::string method = text.substr(0, end);
  json::value args;
  try {
    args = end == std::string::npos ? json::value::make_object()
                                    : json::decode_json(text.substr(end + 1));
  } catch (const std::exception&) {
    return 0;  // not JSON: the framing refuses it before any method sees it
  }
  auto session = Logic::PeerState::create(Data::User::PeerId(peer), nullptr);
  try {
    (void)session->dispatch_call(method, args, comm::state::status_function()).to_value();
  } catch (const comm::exception&) {
  }
  return 0;
}
