// The retry rule of the service managers: how each kind of end moves the counter, the endpoint
// and the wait, in both variants.
#include "TDEngine/base/reconnect_backoff.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "comm/test_log.hpp"

namespace reconnect_backoff_test {

using Logic::Endpoint;
using Logic::ServiceRetry;
using namespace std::chrono_literals;

// Neither endpoint is contacted: the tests only compare the values that the retry object hands
// back.
const Endpoint defaults{"relay.example.invalid", "443"};
const Endpoint configured{"127.0.0.1", "8116"};

// The port is a json::value and not a number, so that a case can also pass text or a number out of
// range and see it refused.
json::value redirect_to(const char* host, json::value port) {
  json::value v = json::value::make_object();
  v["host"] = json::value(host);
  v["port"] = std::move(port);
  return v;
}

TEST(ServiceRetryTest, FailuresDoubleTheWaitAndTheEleventhReturnsToTheDefaults) {
  ServiceRetry retry(ServiceRetry::variant::backoff, defaults, configured);
  // The counter after each failure in turn. It doubles from 2 and stops at 2048, so the twelfth
  // entry repeats the eleventh.
  const std::vector<unsigned> expected = {2, 4, 8, 16, 32, 64, 128, 256, 512, 1024, 2048, 2048};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i + 1);
    comm::testing::log_capture log;
    // Status 0 with a null value is a plain failure: no stage was reached and there is no redirect
    // data.
    const auto wait = retry.conversation_ended(0, json::value());
    EXPECT_EQ(retry.backoff(), expected[i]);
    EXPECT_EQ(wait, std::chrono::seconds(expected[i]));
    // `i` counts from 0, so `i < 10` covers failures 1 to 10, whose last wait is 1024 s. The
    // eleventh failure moves to the defaults and the twelfth stays there.
    EXPECT_EQ(retry.endpoint(), i < 10 ? configured : defaults);
    EXPECT_NE(log.all_messages().find("sleeping for " + ServiceRetry::delay_text(wait)),
              std::string::npos);
  }
  // 2048 s is 34 * 60 + 8.
  EXPECT_EQ(ServiceRetry::delay_text(2048s), "00:34:08");
}

// Every row starts from a counter of 2, so the outcomes can be told apart: a reset reads 1 and a
// further failure reads 4. In the hourly variant the wait is 3600 s whichever way the counter
// goes, except after a redirect, which is followed after 1 s in both variants.
TEST(ServiceRetryTest, EachKindOfEndInBothVariants) {
  struct end_case {
    const char* name;
    ServiceRetry::variant variant;
    std::int32_t status;
    json::value data;
    // After one earlier failure (counter 2):
    unsigned backoff;
    std::chrono::seconds wait;
    Endpoint endpoint;
    bool work_done;
  };
  const auto hourly = ServiceRetry::variant::hourly;
  const auto backoff = ServiceRetry::variant::backoff;
  // The redirect carries the port as the number 4443, while the endpoint holds it as text.
  const Endpoint moved{"r2.example", "4443"};
  const end_case cases[] = {
      {"redirect (backoff)", backoff, 1, redirect_to("r2.example", json::value(4443)), 1, 1s, moved,
       false},
      {"redirect (hourly)", hourly, 1, redirect_to("r2.example", json::value(4443)), 1, 1s, moved,
       false},
      {"a text port is no redirect", backoff, 1, redirect_to("r2.example", json::value("4443")), 4,
       4s, configured, false},
      {"a port out of range is no redirect", hourly, 1, redirect_to("r2.example", json::value(0)),
       4, 3600s, configured, false},
      {"an empty host is no redirect", backoff, 1, redirect_to("", json::value(1)), 4, 4s,
       configured, false},
      {"redirect data without status 1", backoff, 0, redirect_to("r2.example", json::value(1)), 4,
       4s, configured, false},
      {"registered (backoff)", backoff, 3, json::value(), 1, 1s, configured, false},
      {"complete (backoff)", backoff, 4, json::value(), 1, 1s, configured, false},
      {"authenticated only counts as failure (hourly)", hourly, 3, json::value(), 4, 3600s,
       configured, false},
      {"work complete (hourly)", hourly, 4, json::value(), 1, 3600s, configured, true},
      {"another status value (hourly)", hourly, 2, json::value(), 4, 3600s, configured, false},
  };
  for (const end_case& c : cases) {
    SCOPED_TRACE(c.name);
    ServiceRetry retry(c.variant, defaults, configured);
    // This failure comes before the log capture is made, so its own "sleeping" line is not in the
    // list compared below.
    retry.conversation_ended(0, json::value());
    ASSERT_EQ(retry.backoff(), 2u);
    comm::testing::log_capture log;
    EXPECT_EQ(retry.conversation_ended(c.status, c.data), c.wait);
    EXPECT_EQ(retry.backoff(), c.backoff);
    EXPECT_EQ(retry.endpoint(), c.endpoint);
    EXPECT_EQ(retry.work_done(), c.work_done);
    // The whole list of INFO records is compared, so an additional record would fail the case as
    // well.
    EXPECT_EQ(log.messages(applog::INFO),
              std::vector<std::string>{"sleeping for " + ServiceRetry::delay_text(c.wait)});
  }
}

// At a counter of 1024 one more failure would go to the defaults. The redirect sets the counter
// back to 1, so the next failure waits 2 s and keeps the redirect's endpoint.
TEST(ServiceRetryTest, ARedirectAfterTenFailuresStartsOverAtTheNewEndpoint) {
  ServiceRetry retry(ServiceRetry::variant::backoff, defaults, configured);
  for (int i = 0; i < 10; ++i) retry.conversation_ended(0, json::value());
  ASSERT_EQ(retry.backoff(), 1024u);
  retry.conversation_ended(1, redirect_to("r2.example", json::value(4443)));
  EXPECT_EQ(retry.conversation_ended(0, json::value()), 2s);
  EXPECT_EQ(retry.endpoint(), (Endpoint{"r2.example", "4443"}));
}

// A newer conversation is tested before the shutdown: with both true, just the first message is
// logged. An allowed retry logs nothing.
TEST(ServiceRetryTest, ANewerConversationOrAStoppedManagerArmsNothing) {
  struct gate_case {
    bool newer, stopped, retry;
    const char* log;
  };
  const gate_case cases[] = {
      {true, false, false, "new connection already active\n"},
      {true, true, false, "new connection already active\n"},
      {false, true, false, "manager is shutdown\n"},
      {false, false, true, ""},
  };
  for (const gate_case& c : cases) {
    comm::testing::log_capture log;
    EXPECT_EQ(ServiceRetry::may_retry(c.newer, c.stopped), c.retry);
    EXPECT_EQ(log.all_messages(), c.log);
  }
}

// Hours are not folded into days: 90061 s is 25 * 3600 + 61, which gives "25:01:01". 1024 s is 17
// * 60 + 4.
TEST(ServiceRetryTest, DelayTexts) {
  const std::pair<std::chrono::seconds, const char*> cases[] = {{0s, "00:00:00"},
                                                                {1s, "00:00:01"},
                                                                {1024s, "00:17:04"},
                                                                {3600s, "01:00:00"},
                                                                {90061s, "25:01:01"}};
  for (const auto& [delay, text] : cases) EXPECT_EQ(ServiceRetry::delay_text(delay), text);
}

}  // namespace reconnect_backoff_test
