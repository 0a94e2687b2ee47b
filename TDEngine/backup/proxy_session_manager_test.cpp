/*
 * Drives a ProxySessionManager through timed scripts, using a clock that the test moves by hand.
 * Each scenario gets its own manager; every step advances the clock, performs one operation and
 * compares the labels of the states returned as expired, plus a log line where the step names one.
 * The runner remembers states weakly and takes a lasting strong reference only for the hold and ui
 * steps, since outside owners affect what can expire. Two separate tests cover a maker that throws
 * and entries made in the same second.
 */
#include "TDEngine/backup/proxy_session_manager.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <stdexcept>
#include <vector>

#include "comm/test_log.hpp"

namespace proxy_session_manager_test {

using Logic::ProxySessionManager;
using namespace std::chrono_literals;

// All states in these tests have this type, which is what makes the runner's downcasts from
// comm::state valid.
struct named_state : comm::state {
  explicit named_state(std::string n) : label(std::move(n)) {}
  std::string label;
};

enum class op {
  get,      // get_session(id); the table makes a state labelled id when it has none
  touch,    // touch the state last seen under id
  hold,     // keep a reference to it outside the table
  release,  // drop that reference
  ui,       // touch a state the table does not own (a remote UI's), kept by the test
  gone,     // touch a state that dies right after
};

struct step {
  std::chrono::seconds advance;  // before the step
  op what;
  std::string id;
  std::vector<std::string> expired = {};  // labels the step returns, in label order
  std::string log = {};                   // a line the step writes
};

struct scenario {
  const char* name;
  std::vector<step> steps;
  std::size_t sessions_left;
};

// In the first case a enters at 0 s, b at 1 s and c at 24:00:00, when a is exactly 24 hours old
// but b only 23:59:59; one second later b goes too. In the touch case a is refreshed at 23 h and
// 25 h, so at 25 h only b goes, and a follows at 49 h, a day after its last touch.
const std::vector<scenario> scenarios = {
    {"exactly a day expires, a second less stays",
     {{0s, op::get, "a"},
      {1s, op::get, "b"},
      {24h - 1s, op::get, "c", {"a"}, "expire session of age 24:00:00"},
      {0s, op::touch, "c"},
      {1s, op::touch, "c", {"b"}}},
     1},
    {"an old state held elsewhere blocks every entry behind it",
     {{0s, op::get, "a"},
      {0s, op::hold, "a"},
      {1s, op::get, "b"},
      {25h, op::get, "c", {}, "not expiring session of age 25:00:01 (not unique)"},
      {0s, op::release, "a"},
      {0s, op::touch, "c", {"a", "b"}}},
     1},
    {"a new id after a day returns every retired state",
     {{0s, op::get, "a"}, {0s, op::get, "b"}, {48h, op::get, "new", {"a", "b"}}},
     1},
    {"touch refreshes without expiring",
     {{0s, op::get, "a"},
      {0s, op::get, "b"},
      {23h, op::touch, "a"},
      {2h, op::touch, "a", {"b"}},
      {23h, op::get, "b"},
      {1h, op::touch, "b", {"a"}}},
     1},
    {"idle entries without a table entry are dropped and the pass goes on",
     {{0s, op::ui, "ui"},
      {0s, op::gone, "old"},
      {0s, op::get, "a"},
      {24h, op::get, "b", {"a"}, "session exists but is not in state map"}},
     1},
    {"a retired id comes back as a fresh state",
     {{0s, op::get, "a"}, {24h, op::get, "z", {"a"}}, {0s, op::get, "a"}},
     2},
};

class ProxySessionManagerTest : public ::testing::TestWithParam<scenario> {};

TEST_P(ProxySessionManagerTest, RunsTheScenario) {
  auto now = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + 12h + 0s;
  ProxySessionManager manager([&] { return now + 400ms; });  // fractions are cut
  std::map<std::string, ProxySessionManager::state_ptr> held;
  // Weak on purpose: a strong reference here would leave old states with a second owner, and they
  // would be reported as not unique instead of expiring.
  std::map<std::string, std::weak_ptr<comm::state>> seen;
  for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
    const step& s = GetParam().steps[i];
    SCOPED_TRACE("step " + std::to_string(i) + " " + s.id);
    now += s.advance;
    // Made anew for each step, so a line logged by an earlier step cannot satisfy a later one.
    comm::testing::log_capture log;
    ProxySessionManager::expired_set expired;
    switch (s.what) {
      case op::get: {
        // The state reference ends with this block, before the use counts are checked; the expired
        // set is moved out because it has to outlive the block.
        auto [state, out] =
            manager.get_session(s.id, [&] { return std::make_shared<named_state>(s.id); });
        EXPECT_EQ(static_cast<named_state&>(*state).label, s.id);
        seen[s.id] = state;
        expired = std::move(out);
        break;
      }
      case op::touch:
        expired = manager.touch(seen.at(s.id).lock());
        break;
      case op::hold:
        held[s.id] = seen.at(s.id).lock();
        break;
      case op::release:
        held.erase(s.id);
        break;
      case op::ui:
        held[s.id] = std::make_shared<named_state>(s.id);
        expired = manager.touch(held[s.id]);
        break;
      case op::gone:
        expired = manager.touch(std::make_shared<named_state>(s.id));
        break;
    }
    std::vector<std::string> labels;
    for (const auto& e : expired) {
      EXPECT_EQ(e.use_count(), 1) << "the table must let go of a retired state";
      labels.push_back(static_cast<named_state&>(*e).label);
    }
    // Sorting makes the comparison independent of the order in which the set yields its states.
    std::sort(labels.begin(), labels.end());
    EXPECT_EQ(labels, s.expired);
    if (!s.log.empty()) {
      EXPECT_NE(log.all_messages().find(s.log), std::string::npos) << s.log;
    }
  }
  EXPECT_EQ(manager.session_count(), GetParam().sessions_left);
}

// Test names may hold only letters, digits and underscores, so the index is used instead of the
// scenario's name, which has spaces.
INSTANTIATE_TEST_SUITE_P(Expiry, ProxySessionManagerTest, ::testing::ValuesIn(scenarios),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(ProxySessionManagerTest, AFailingMakerLeavesNothingAndRunsNoPass) {
  auto now = ProxySessionManager::clock::now();
  ProxySessionManager manager([&] { return now; });
  auto [a, none] = manager.get_session("a", [] { return std::make_shared<named_state>("a"); });
  // With this reference gone, a is old enough and unowned at 25 h, so a pass would retire it. The
  // counts of 1 below therefore show both that no pass ran and that b left no entry.
  a.reset();
  now += 25h;
  EXPECT_THROW(
      manager.get_session(
          "b", []() -> ProxySessionManager::state_ptr { throw std::runtime_error("no library"); }),
      std::runtime_error);
  EXPECT_EQ(manager.session_count(), 1u);
  EXPECT_EQ(manager.idle_count(), 1u);
}

TEST(ProxySessionManagerTest, SameSecondEntriesAreBothKeptAndBothExpire) {
  auto now = ProxySessionManager::clock::now();
  ProxySessionManager manager([&] { return now; });
  // The returned pair is dropped at the end of the statement, so nothing outside the manager holds
  // a or b when they come due.
  manager.get_session("a", [] { return std::make_shared<named_state>("a"); });
  manager.get_session("b", [] { return std::make_shared<named_state>("b"); });
  EXPECT_EQ(manager.idle_count(), 2u);
  now += 24h;
  EXPECT_EQ(
      manager.get_session("c", [] { return std::make_shared<named_state>("c"); }).second.size(),
      2u);
  EXPECT_EQ(manager.idle_count(), 1u);
}

}  // namespace proxy_session_manager_test
