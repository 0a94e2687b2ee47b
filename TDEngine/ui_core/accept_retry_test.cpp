/*
 * Feeds a sequence of accept errors to one AcceptRetry and checks both its answers and the lines
 * caught by a recording sink. The order of the calls matters, because the burst state carries over
 * from step to step and the last check compares the whole log.
 */
#include "TDEngine/ui_core/accept_retry.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/error.hpp>

#include "applog/testing.hpp"

namespace {

namespace error = boost::asio::error;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(AcceptRetry, ResourceFailuresBackOffAndAreLoggedOncePerBurst) {
  auto sink = std::make_shared<applog::testing::recording_sink>(applog::INFO);
  applog::testing::scoped_sink registered(sink);
  Logic::AcceptRetry retry("tcp_server: ");

  // A connection that gave up before it was taken costs nothing: accept again at once.
  for (const auto& e :
       {boost::system::error_code(error::connection_aborted),
        boost::system::error_code(error::interrupted), boost::system::error_code(error::try_again)})
    EXPECT_FALSE(retry.failed(e)) << e.message();
  // Checked before the first resource failure, so a line logged for a per-connection error cannot
  // hide among the later ones.
  EXPECT_TRUE(sink->lines().empty());

  // Out of descriptors: every try waits, and the burst is logged once.
  for (const auto& e : {boost::system::error_code(error::no_descriptors),
                        boost::system::error_code(error::no_descriptors),
                        boost::system::error_code(ENFILE, boost::system::system_category()),
                        boost::system::error_code(error::no_buffer_space)})
    EXPECT_TRUE(retry.failed(e)) << e.message();
  // Only the first of these two calls finds a burst to end; the list below has a single "accepting
  // again".
  retry.succeeded();
  retry.succeeded();
  EXPECT_TRUE(retry.failed(boost::system::error_code(error::no_memory)));  // a new burst
  // Six lines could have come from five failures and one recovery; exactly three are expected, in
  // this order.
  EXPECT_THAT(sink->lines(),
              ElementsAre(HasSubstr("ERROR: tcp_server: accept failed: Too many open files; "
                                    "retrying every 100 ms"),
                          HasSubstr("INFO: tcp_server: accepting again"),
                          HasSubstr("ERROR: tcp_server: accept failed: Cannot allocate memory")));
}

}  // namespace
