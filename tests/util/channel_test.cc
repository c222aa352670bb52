/*
 * Drives Channel, a bounded queue between threads, through concurrent traffic, a full queue, a
 * timeout and a stop request. The two tests that park a thread raise one flag before the blocking
 * call and another after it, so the release is issued while the call is still waiting.
 */
#include "util/channel.h"

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "still_waiting.h"

namespace velmora {
namespace {

using namespace std::chrono_literals;

using testing::ExpectStillWaiting;

TEST(ChannelTest, ManyProducersAndConsumersLoseNothing) {
  Channel<int> ch(5);
  constexpr int kProducers = 4, kPerProducer = 2000, kConsumers = 3;
  std::atomic<long long> sum{0};
  std::atomic<int> received{0};
  std::vector<std::jthread> consumers;
  for (int c = 0; c < kConsumers; ++c)
    consumers.emplace_back([&] {
      while (auto v = ch.Recv()) {
        sum += *v;
        ++received;
      }
    });
  {
    std::vector<std::jthread> producers;
    for (int p = 0; p < kProducers; ++p)
      producers.emplace_back([&, p] {
        for (int i = 1; i <= kPerProducer; ++i) ASSERT_TRUE(ch.Send(p * kPerProducer + i));
      });
  }
  // The producers were joined at the end of the block above, so no Send can meet a closed channel.
  // The close ends the consumers' loops once the queue is drained.
  ch.Close();
  // Destroying a jthread joins it, so both totals are final before they are read.
  consumers.clear();
  const long long n = kProducers * kPerProducer;
  EXPECT_EQ(received.load(), n);
  // The values sent are 1 to 8000 without repeats, giving 32004000; losing one value and repeating
  // another would pass the count but not this.
  EXPECT_EQ(sum.load(), n * (n + 1) / 2);
}

TEST(ChannelTest, SendBlocksWhileFullAndCloseReleasesEveryone) {
  Channel<int> ch(1);
  ASSERT_TRUE(ch.TrySend(1));
  EXPECT_FALSE(ch.TrySend(2));
  std::atomic<bool> entered{false}, returned{false}, sent_result{true};
  std::jthread blocked([&] {
    entered = true;
    sent_result = ch.Send(3);
    returned = true;
  });
  // Once the sender is inside Send it must stay there: only the close may end the call.
  ExpectStillWaiting(entered, returned);
  ch.Close();
  blocked.join();
  EXPECT_FALSE(sent_result.load());
  // What was queued before the close is still delivered, then the end.
  EXPECT_EQ(ch.Recv(), std::optional<int>(1));
  EXPECT_EQ(ch.Recv(), std::nullopt);
  EXPECT_FALSE(ch.Send(4));
}

TEST(ChannelTest, ReceiveWithTimeoutAndStop) {
  Channel<int> ch(2);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ch.RecvFor(30ms), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
  EXPECT_EQ(ch.TryRecv(), std::nullopt);

  // Starts filled, so the nullopt below must come from Recv.
  std::optional<int> got = 42;
  std::atomic<bool> entered{false}, returned{false};
  std::jthread waiter([&](std::stop_token st) {
    entered = true;
    got = ch.Recv(st);
    returned = true;
  });
  ExpectStillWaiting(entered, returned);
  waiter.request_stop();
  waiter.join();
  EXPECT_EQ(got, std::nullopt);
}

}  // namespace
}  // namespace velmora
