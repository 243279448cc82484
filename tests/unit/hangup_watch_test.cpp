/*
 * Tests how EndedClients holds answers whose client has ended. AnswerInFlight::client_ended
 * registers one, and it is evicted either when a new one would take the held count past its limit,
 * the earliest first, or when its time passes without an answer. Dropping the test's pointer to a
 * held one lowers size(). Eviction by time needs the loop to run.
 */
#include "server/hangup_watch.h"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/status.hpp>

#include <chrono>
#include <memory>
#include <vector>

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

TEST(EndedClients, PastTheCountTheOldestIsEvicted) {
  asio::io_context loop;
  EndedClients ended(2, std::chrono::hours(1));
  std::vector<std::shared_ptr<AnswerInFlight>> in_flight;
  in_flight.reserve(4);
  for (int i = 0; i < 4; ++i) {
    in_flight.push_back(std::make_shared<AnswerInFlight>(loop.get_executor()));
  }
  // Limit of 2 and an hour each, so only the count can evict here.
  AnswerInFlight::client_ended(in_flight[0], ended);
  AnswerInFlight::client_ended(in_flight[1], ended);
  // A client's end heard twice counts once.
  AnswerInFlight::client_ended(in_flight[1], ended);
  EXPECT_EQ(ended.size(), 2U);
  EXPECT_FALSE(in_flight[0]->evicted());
  // A third distinct client goes past the limit of 2, so the earliest, in_flight[0], is evicted
  // and size stays 2.
  AnswerInFlight::client_ended(in_flight[2], ended);
  EXPECT_TRUE(in_flight[0]->evicted());
  EXPECT_FALSE(in_flight[1]->evicted());
  EXPECT_EQ(ended.size(), 2U);
  // One that goes leaves room, and the evicted one is no longer counted.
  in_flight[1].reset();
  // in_flight[0] was already evicted and uncounted, so size stays 1, the room freed by
  // in_flight[1].
  in_flight[0].reset();
  EXPECT_EQ(ended.size(), 1U);
  AnswerInFlight::client_ended(in_flight[3], ended);
  EXPECT_FALSE(in_flight[2]->evicted());
  EXPECT_FALSE(in_flight[3]->evicted());
  EXPECT_EQ(ended.size(), 2U);
}

TEST(EndedClients, KeptForTheirTimeUnlessAnswered) {
  asio::io_context loop;
  EndedClients ended(8, 1ms);
  auto waiting = std::make_shared<AnswerInFlight>(loop.get_executor());
  auto answered = std::make_shared<AnswerInFlight>(loop.get_executor());
  AnswerInFlight::client_ended(waiting, ended);
  AnswerInFlight::client_ended(answered, ended);
  answered->deliver(Answer(boost::beast::http::status::ok, 11));
  // run() returns only once nothing is pending, so the 1ms has passed for both; only the
  // unanswered one is evicted.
  loop.run();
  EXPECT_TRUE(waiting->evicted());
  EXPECT_FALSE(answered->evicted());
  EXPECT_TRUE(answered->answered());
}

}  // namespace
