// The socket line's send side: what the caller's end sees, and when.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "host/lines/socket_line.h"
#include "host/poller.h"

namespace {

// What has reached the caller's end so far, without waiting.
std::string Arrived(int fd) {
  std::string got;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 0) != 1) return got;
    char buf[65536];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return got;
    got.append(buf, size_t(n));
  }
}

class SocketSendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::string err;
    line = host::OpenFdLine(sv[0], &err);
    ASSERT_NE(line, nullptr) << err;
  }
  void TearDown() override {
    line.reset();
    close(sv[0]);
    close(sv[1]);
  }
  // Single bytes, as the UART hands them over.
  void Send(const std::string& text) {
    for (char c : text) ASSERT_EQ(line->Transmit(reinterpret_cast<const uint8_t*>(&c), 1), 1u);
  }
  int sv[2];
  std::unique_ptr<host::SocketLine> line;
};

TEST_F(SocketSendTest, ByteAfterAQuietIntervalGoesAtOnce) {
  line->Pump();
  line->Pump();
  Send("k");
  EXPECT_EQ(Arrived(sv[1]), "k");
  // The rest of the answer follows at the next pump.
  Send("ey");
  EXPECT_EQ(Arrived(sv[1]), "");
  line->Pump();
  EXPECT_EQ(Arrived(sv[1]), "ey");
}

TEST_F(SocketSendTest, StreamIsGatheredUntilItPauses) {
  line->Pump();
  std::string all = "s";
  Send("s");
  for (int interval = 0; interval < 4; ++interval) {
    std::string piece(100, char('a' + interval));
    Send(piece);
    all += piece;
    line->Pump();
  }
  // The first interval was a short answer; from the second on it is a stream.
  std::string got = Arrived(sv[1]);
  EXPECT_EQ(got, all.substr(0, 101));
  line->Pump();  // an interval without bytes: the stream paused
  got += Arrived(sv[1]);
  EXPECT_EQ(got, all);
}

TEST_F(SocketSendTest, EverythingGoesBeforeTheMachineSleeps) {
  line->Pump();
  Send("x" + std::string(500, 'y'));
  line->Pump();
  Send(std::string(500, 'z'));
  line->Pump();
  std::string got = Arrived(sv[1]);
  EXPECT_EQ(got.size(), 501u) << "the stream's second interval is still gathered";
  host::ThePoller().WaitForInput(0);
  got += Arrived(sv[1]);
  EXPECT_EQ(got, "x" + std::string(500, 'y') + std::string(500, 'z'));
}

TEST_F(SocketSendTest, FullLineHoldsTheSenderAndLosesNothing) {
  // The caller reads nothing: the kernel's buffer and then the line's ring fill up.
  std::string sent;
  uint8_t next = 0;
  for (int i = 0; i < 10000000; ++i) {
    if (line->Transmit(&next, 1) == 0) break;
    sent += char(next);
    next = uint8_t(next * 7 + 1);
  }
  ASSERT_LT(sent.size(), 10000000u) << "the line never held the sender back";
  std::string got;
  for (int round = 0; round < 100000 && got.size() < sent.size(); ++round) {
    got += Arrived(sv[1]);
    line->Pump();
  }
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_TRUE(got == sent);
}

}  // namespace
