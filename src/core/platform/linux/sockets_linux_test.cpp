#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "core/platform/socket_io.h"
#include "core/platform/socket_readiness.h"
#include "support/test_support.h"

namespace corvane::core::platform {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A connected pair of stream sockets, closed at the end.
struct SocketPair {
  int ends[2] = {-1, -1};
  SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0); }
  ~SocketPair() {
    for (const int end : ends)
      if (end >= 0) ::close(end);
  }
  void send(int from, const std::string& bytes) const {
    ASSERT_EQ(::write(ends[from], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  void close(int end) {
    ::close(ends[end]);
    ends[end] = -1;
  }
};

std::vector<std::uint64_t> sorted(std::vector<std::uint64_t> keys) {
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Only readable sockets are reported, by their keys; a peer's close counts as readable; a socket
// that is forgotten is no longer reported; nothing ready is a time-out with no keys.
TEST(SocketReadiness, ReportsTheKeysOfReadableWatchedSockets) {
  SocketPair quiet, talking, closing, forgotten;
  SocketReadiness set;
  ASSERT_TRUE(set.watch(quiet.ends[0], 1));
  ASSERT_TRUE(set.watch(talking.ends[0], 2));
  ASSERT_TRUE(set.watch(closing.ends[0], 3));
  ASSERT_TRUE(set.watch(forgotten.ends[0], 4));
  std::vector<std::uint64_t> ready{99};

  auto started = Clock::now();
  ASSERT_FALSE(set.wait(ready, 100ms));
  EXPECT_TRUE(ready.empty());
  EXPECT_GE(Clock::now() - started, 90ms);

  talking.send(1, "x");
  closing.close(1);
  forgotten.send(1, "y");
  set.forget(forgotten.ends[0]);
  ASSERT_FALSE(set.wait(ready, 1000ms));
  EXPECT_EQ(sorted(ready), (std::vector<std::uint64_t>{2, 3}));
  // Level-triggered: what stays unread is reported again.
  ASSERT_FALSE(set.wait(ready, 1000ms));
  EXPECT_EQ(sorted(ready), (std::vector<std::uint64_t>{2, 3}));

  EXPECT_FALSE(set.watch(-1, 5));  // refused, and the set goes on working
  ASSERT_FALSE(set.wait(ready, 0ms));
  EXPECT_EQ(sorted(ready), (std::vector<std::uint64_t>{2, 3}));
}

// wake() from another thread ends a long wait at once with no keys; wake-ups are drained, so the
// next wait times out instead of returning at once.
TEST(SocketReadiness, WakeEndsTheWaitAndIsDrained) {
  SocketReadiness set;
  std::vector<std::uint64_t> ready;
  std::thread waker([&] {
    std::this_thread::sleep_for(50ms);
    set.wake();
  });
  const auto started = Clock::now();
  ASSERT_FALSE(set.wait(ready, 10s));
  EXPECT_LT(Clock::now() - started, 5s);
  waker.join();
  EXPECT_TRUE(ready.empty());
  // Many wakes before a wait: that one wait takes them all, and the next one waits again.
  for (int i = 0; i < 1000; ++i) set.wake();
  ASSERT_FALSE(set.wait(ready, 10s));
  const auto again = Clock::now();
  ASSERT_FALSE(set.wait(ready, 100ms));
  EXPECT_GE(Clock::now() - again, 90ms);
}

TEST(SocketWait, OneSocketForReadingAndSending) {
  SocketPair pair;
  EXPECT_EQ(wait_socket(pair.ends[0], SocketWait::READ, 0), 0);
  EXPECT_GT(wait_socket(pair.ends[0], SocketWait::SEND, 0), 0);
  pair.send(1, "x");
  EXPECT_GT(wait_socket(pair.ends[0], SocketWait::READ, 1000), 0);
}

// What a receive without waiting tells apart, and sends to a peer that has gone away failing
// without the process being signalled (it would end the test program).
TEST(SocketIo, ReceiveNowAndSendsToAClosedPeer) {
  SocketPair pair;
  char buffer[16];
  EXPECT_EQ(receive_now(pair.ends[0], buffer, sizeof buffer), kNothingReceived);
  pair.send(1, "abc");
  ASSERT_EQ(receive_now(pair.ends[0], buffer, sizeof buffer), 3);
  EXPECT_EQ(std::string(buffer, 3), "abc");
  pair.close(1);
  EXPECT_EQ(receive_now(pair.ends[0], buffer, sizeof buffer), 0);
  EXPECT_EQ(receive_now(-1, buffer, sizeof buffer), kReceiveFailed);
  EXPECT_LT(send_some(pair.ends[0], "x", 1), 0);
  EXPECT_LT(send_now(pair.ends[0], "x", 1), 0);
}

// Shutting down the sending side lets the peer see the end while it can still send back.
TEST(SocketIo, ShutDownSendingKeepsReceiving) {
  SocketPair pair;
  shut_down_sending(pair.ends[0]);
  char buffer[4];
  EXPECT_EQ(receive_now(pair.ends[1], buffer, sizeof buffer), 0);
  pair.send(1, "ok");
  EXPECT_EQ(receive_now(pair.ends[0], buffer, sizeof buffer), 2);
}

TEST(SocketIo, AddressesOfBothEndsOfALoopbackConnection) {
  int port = 0;
  const int listener = testing::listen_loopback(port);
  ASSERT_GE(listener, 0);
  const int client = testing::connect_loopback(port, 1);
  ASSERT_GE(client, 0);
  const int server = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(server, 0);
  std::string local_ip, peer_ip;
  int local_port = 0, peer_port = 0;
  socket_address(server, false, local_ip, local_port);
  socket_address(server, true, peer_ip, peer_port);
  std::string client_ip;
  int client_port = 0;
  socket_address(client, false, client_ip, client_port);
  EXPECT_EQ(local_ip, "127.0.0.1");
  EXPECT_EQ(local_port, port);
  EXPECT_EQ(peer_ip, "127.0.0.1");
  EXPECT_EQ(peer_port, client_port);
  EXPECT_EQ(client_ip, "127.0.0.1");
  // A socket that cannot tell leaves the values as they are.
  std::string unchanged = "kept";
  int unchanged_port = 7;
  socket_address(-1, true, unchanged, unchanged_port);
  EXPECT_EQ(unchanged, "kept");
  EXPECT_EQ(unchanged_port, 7);
  for (const int fd : {client, server, listener}) ::close(fd);
}

}  // namespace
}  // namespace corvane::core::platform
