/*
 * Gives queued bytes time to reach the caller before a socket goes away, within fixed limits.
 * FinishConnection shuts the sending half, lets AwaitSent watch the kernel's count of
 * unacknowledged bytes, and closes the descriptor on both its paths, so its caller must not use it
 * again.
 */
#include "host/lines/socket_drain.h"

#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "host/host_clock.h"

namespace host {

namespace {

// A caller who reads nothing for this long will not read the rest either.
constexpr int64_t kStallMicros = 5'000'000;
constexpr int64_t kLongestMicros = 60'000'000;
constexpr int kLookMillis = 20;

// Bytes queued on the socket that the peer has not acknowledged; -1 when unknown.
int Unsent(int fd) {
  int n = 0;
  return ioctl(fd, SIOCOUTQ, &n) == 0 ? n : -1;
}

}  // namespace

void ReadAway(int fd) {
  char buf[4096];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

bool SendingHalfClosed(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return false;
  switch (info.tcpi_state) {
    case TCP_FIN_WAIT1:
    case TCP_FIN_WAIT2:
    case TCP_CLOSING:
    case TCP_TIME_WAIT:
    case TCP_LAST_ACK:
    case TCP_CLOSE:
      return true;
    // Includes TCP_CLOSE_WAIT, where the peer has closed but this side can still send.
    default:
      return false;
  }
}

bool AwaitSent(int fd, bool readAway, bool (*cutShort)()) {
  int64_t start = MonotonicMicros(), movedAt = start;
  int last = Unsent(fd);
  // An unknown count (-1) skips the loop and gives false; an empty queue gives true at once.
  while (last > 0) {
    if (cutShort && cutShort()) return false;
    int64_t now = MonotonicMicros();
    if (now - movedAt > kStallMicros || now - start > kLongestMicros) return false;
    // Without readAway no event is asked for, so poll is a 20 ms pause that a hang-up or error
    // cuts short.
    pollfd p{fd, short(readAway ? POLLIN : 0), 0};
    if (poll(&p, 1, kLookMillis) > 0 && readAway) ReadAway(fd);
    if (p.revents & (POLLHUP | POLLERR)) return false;
    int unsent = Unsent(fd);
    if (unsent < 0) return false;
    // Only a shrinking queue restarts the stall clock: 900 down to 400 does, staying at 400 does
    // not.
    if (unsent < last) movedAt = MonotonicMicros();
    last = unsent;
  }
  return last == 0;
}

void FinishConnection(int fd, bool (*cutShort)()) {
  if (cutShort && cutShort()) {
    shutdown(fd, SHUT_RDWR);
    close(fd);
    return;
  }
  ReadAway(fd);
  shutdown(fd, SHUT_WR);
  AwaitSent(fd, true, cutShort);
  ReadAway(fd);
  close(fd);
}

}  // namespace host
