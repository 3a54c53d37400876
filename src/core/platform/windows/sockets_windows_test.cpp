/*
 * Tests the Windows socket helpers over a loopback TCP pair made by connected_pair: readiness
 * waits with wake-up and forgetting, receiving without waiting, and the receiving file's store and
 * discard cycle. The pair comes from a listener bound to a system-chosen port, which is closed
 * once the accepted end exists. Each test closes both ends itself.
 */
#include <winsock2.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/platform/receiving_file.h"
#include "core/platform/socket_io.h"
#include "core/platform/socket_readiness.h"
#include "core/platform/windows/winsock.h"
#include "support/test_support.h"

namespace corvane::core::platform {
namespace {

using namespace std::chrono_literals;

// A connected loopback pair.
void connected_pair(SOCKET pair[2]) {
  ASSERT_TRUE(windows::ensure_winsock());
  const SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  // The zeroed port lets the system choose one; getsockname then reads the real port back so
  // connect can reach it.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  pair[0] = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_EQ(::connect(pair[0], reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  pair[1] = ::accept(listener, nullptr, nullptr);
  ::closesocket(listener);
}

// A watched socket with bytes is reported under its key; wake() from another thread ends a wait
// early with no key; a forgotten socket is not reported; receive_now never waits.
TEST(WindowsSockets, ReadinessWakeAndReceivingWithoutWaiting) {
  SOCKET pair[2] = {INVALID_SOCKET, INVALID_SOCKET};
  // An ASSERT inside the helper only leaves the helper, so this stops the test if the pair could
  // not be made.
  ASSERT_NO_FATAL_FAILURE(connected_pair(pair));
  SocketReadiness readiness;
  ASSERT_TRUE(readiness.watch(static_cast<std::intptr_t>(pair[1]), 42));
  std::vector<std::uint64_t> ready;
  // wait answers an error code, so false means the poll succeeded; with no bytes sent and 0 ms it
  // returns at once with no key.
  EXPECT_FALSE(readiness.wait(ready, 0ms));
  EXPECT_TRUE(ready.empty());
  char buffer[16];
  // receive_now polls with no time first, so an empty socket answers kNothingReceived instead of
  // blocking.
  EXPECT_EQ(receive_now(static_cast<std::intptr_t>(pair[1]), buffer, sizeof buffer), kNothingReceived);

  ASSERT_EQ(send_some(static_cast<std::intptr_t>(pair[0]), "hi", 2), 2);
  EXPECT_FALSE(readiness.wait(ready, 5000ms));
  EXPECT_EQ(ready, std::vector<std::uint64_t>{42});
  EXPECT_EQ(receive_now(static_cast<std::intptr_t>(pair[1]), buffer, sizeof buffer), 2);

  const auto started = std::chrono::steady_clock::now();
  std::thread waker([&readiness] {
    std::this_thread::sleep_for(100ms);
    readiness.wake();
  });
  // The woken wait drains the wake-up socket and reports no key, ending well before its 10 s.
  EXPECT_FALSE(readiness.wait(ready, 10000ms));
  waker.join();
  EXPECT_TRUE(ready.empty());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);

  readiness.forget(static_cast<std::intptr_t>(pair[1]));
  shut_down_sending(static_cast<std::intptr_t>(pair[0]));
  // After forget, the peer's end of sending is no longer reported, though a receive still sees it.
  EXPECT_FALSE(readiness.wait(ready, 100ms));
  EXPECT_TRUE(ready.empty());
  EXPECT_EQ(receive_now(static_cast<std::intptr_t>(pair[1]), buffer, sizeof buffer), 0) << "the peer's end";
  ::closesocket(pair[0]);
  ::closesocket(pair[1]);
}

// Received bytes reach the file only when stored; discarded ones leave no trace; the peer's end
// answers 0; an existing file is never overwritten.
TEST(WindowsSockets, ReceivingFileStoresOnlyWhatIsKept) {
  SOCKET pair[2] = {INVALID_SOCKET, INVALID_SOCKET};
  ASSERT_NO_FATAL_FAILURE(connected_pair(pair));
  corvane::testing::TempDir tmp;
  const auto path = tmp / "上传.bin";
  {
    ReceivingFile file(path);
    file.append("head:", 5);
    const auto socket = static_cast<std::intptr_t>(pair[1]);
    ASSERT_EQ(send_some(static_cast<std::intptr_t>(pair[0]), "kept", 4), 4);
    ASSERT_EQ(wait_socket(socket, SocketWait::READ, 5000), 1);
    // The 4 bytes go to the file but stay held until store().
    EXPECT_EQ(file.receive(socket, 100), 4);
    file.store();
    ASSERT_EQ(send_some(static_cast<std::intptr_t>(pair[0]), "dropped", 7), 7);
    ASSERT_EQ(wait_socket(socket, SocketWait::READ, 5000), 1);
    // max_bytes caps the recv at 3 bytes; discard() cuts them off, and the loop below drains the
    // other 4.
    EXPECT_EQ(file.receive(socket, 3), 3) << "at most what was asked";
    file.discard();
    shut_down_sending(static_cast<std::intptr_t>(pair[0]));
    char rest[8];
    while (receive_now(socket, rest, sizeof rest) > 0) {
    }
    EXPECT_EQ(file.receive(socket, 100), 0);
    file.close();
  }
  // "head:" from append plus "kept"; the discarded bytes are gone.
  EXPECT_EQ(corvane::testing::read_file(path), "head:kept");
  // The file is opened with CREATE_NEW, so an existing path fails.
  EXPECT_THROW(ReceivingFile again(path), std::system_error);
  ::closesocket(pair[0]);
  ::closesocket(pair[1]);
}

}  // namespace
}  // namespace corvane::core::platform
