// The end of a caller's connection on real TCP sockets: everything queued reaches a
// slow caller before an orderly end, a stalled one is given up on, a BBS signal cuts the
// wait short.
#include "host/lines/socket_drain.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// A loopback connection: the door's end and the caller's, the caller's with a small
// receive buffer.
struct Connection {
  int door = -1, caller = -1;
  Connection() {
    int l = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 1) != 0 ||
        getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    caller = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int small = 4096;
    setsockopt(caller, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    if (connect(caller, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    door = accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
    close(l);
  }
  ~Connection() {
    if (door >= 0) close(door);
    if (caller >= 0) close(caller);
  }
  // As much as the door's end takes without waiting; what was sent.
  std::string Fill() {
    std::string sent;
    std::string chunk(4096, 'x');
    for (int i = 0; i < 100000; ++i) {
      for (char& c : chunk) c = char('a' + (sent.size() + size_t(&c - chunk.data())) % 26);
      ssize_t n = send(door, chunk.data(), chunk.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n <= 0) break;
      sent.append(chunk, 0, size_t(n));
    }
    return sent;
  }
};

bool cutNow = false;
bool CutNow() {
  return cutNow;
}

TEST(FinishConnection, ASlowCallerGetsEverythingThenTheEnd) {
  Connection c;
  ASSERT_GE(c.door, 0);
  // Keys the caller typed ahead, never read by the door: closed over them, the
  // connection would be reset and the queue thrown away.
  ASSERT_EQ(send(c.caller, "kkkkkkkkkk", 10, 0), 10);
  std::string sent = c.Fill();
  ASSERT_GT(sent.size(), 4096u);
  std::string got;
  bool reset = false, ended = false;
  std::thread reader([&] {
    char buf[1024];
    for (;;) {
      ssize_t n = read(c.caller, buf, sizeof buf);
      if (n == 0) {
        ended = true;
        return;
      }
      if (n < 0) {
        reset = errno == ECONNRESET;
        return;
      }
      got.append(buf, size_t(n));
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      if (got.size() % 8192 < 1024) (void)!send(c.caller, "k", 1, MSG_NOSIGNAL);
    }
  });
  cutNow = false;
  host::FinishConnection(c.door, CutNow);
  c.door = -1;
  reader.join();
  EXPECT_FALSE(reset) << "after " << got.size() << " of " << sent.size() << " bytes";
  EXPECT_TRUE(ended);
  EXPECT_EQ(got, sent);
}

TEST(FinishConnection, AStalledCallerIsGivenUpOn) {
  Connection c;
  ASSERT_GE(c.door, 0);
  c.Fill();
  auto start = Clock::now();
  cutNow = false;
  EXPECT_FALSE(host::AwaitSent(c.door, true, CutNow));
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_LT(seconds, 30.0) << "waited on a caller who reads nothing";
}

TEST(FinishConnection, ABbsSignalCutsTheWaitShort) {
  Connection c;
  ASSERT_GE(c.door, 0);
  c.Fill();
  cutNow = true;
  auto start = Clock::now();
  host::FinishConnection(c.door, CutNow);
  c.door = -1;
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_LT(seconds, 1.0) << "the wait went on after the BBS ended the call";
}

TEST(FinishConnection, TheSendingHalfShowsClosedAfterAHangUp) {
  Connection c;
  ASSERT_GE(c.door, 0);
  EXPECT_FALSE(host::SendingHalfClosed(c.door));
  ASSERT_EQ(shutdown(c.door, SHUT_WR), 0);
  EXPECT_TRUE(host::SendingHalfClosed(c.door));
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  EXPECT_FALSE(host::SendingHalfClosed(pair[0])) << "not TCP";
  close(pair[0]);
  close(pair[1]);
}

}  // namespace
