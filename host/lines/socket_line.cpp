#include "host/lines/socket_line.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "host/host_clock.h"
#include "host/lines/publish.h"
#include "host/lines/socket_drain.h"
#include "host/monitor.h"
#include "host/poller.h"
#include "host/signals.h"

namespace host {

namespace {
uint64_t sendCalls = 0;
}

uint64_t SocketSendCalls() {
  return sendCalls;
}

namespace {
// The BBS has ended the call: nothing more is waited for.
bool SignalledToEnd() {
  return SignalReceived();
}
}  // namespace

SocketLine::SocketLine(int fd, bool inherited) : inherited_(inherited) {
  ThePoller().AddListener(this);
  if (fd >= 0) Attach(fd);
}

SocketLine::~SocketLine() {
  ThePoller().RemoveListener(this);
  if (fd_ < 0) return;
  // Ours is the last copy of an accepted caller; an inherited one stays with the BBS, once
  // the caller has taken what the door sent (a BBS that closes its copy soon after would
  // otherwise throw the queue away). The caller's keys stay for the BBS.
  if (inherited_) {
    if (SendGathered(false) && !SignalledToEnd()) AwaitSent(fd_, false, SignalledToEnd);
    ThePoller().Remove(fd_);
  } else {
    Finish();
  }
}

bool SocketLine::SendGathered(bool readAway) {
  FlushOut();
  auto now = [] {
    TheRealClock().Invalidate();
    return TheRealClock().MonotonicMicros();
  };
  int64_t movedAt = now();
  size_t last = ringCount_;
  while (ringCount_ > 0 && fd_ >= 0 && connected_ && !SignalledToEnd()) {
    pollfd p{fd_, short(POLLOUT | (readAway ? POLLIN : 0)), 0};
    poll(&p, 1, 20);
    if (readAway && (p.revents & POLLIN)) ReadAway(fd_);
    FlushOut();
    if (ringCount_ < last) movedAt = now();
    last = ringCount_;
    if (now() - movedAt > kStallMicros) break;
  }
  return ringCount_ == 0;
}

void SocketLine::Finish() {
  if (fd_ < 0) return;
  if (connected_ && !SignalledToEnd()) SendGathered(true);
  PeerGone();
  ringCount_ = 0;
  ThePoller().Remove(fd_);
  FinishConnection(fd_, SignalledToEnd);
  fd_ = -1;
}

void SocketLine::Attach(int fd) {
  fd_ = fd;
  connected_ = true;
  hadCaller_ = true;
  ThePoller().Add(fd_);
  ThePoller().SetWantRead(fd_, watchInput_);
}

// Carrier drops at once, as a modem's does; what the peer sent before it left can still
// be read until the socket is empty.
void SocketLine::PeerGone() {
  if (!connected_) return;
  connected_ = false;
  if (fd_ >= 0) ThePoller().Remove(fd_);
}

void SocketLine::Close() {
  PeerGone();
  if (fd_ < 0) return;
  close(fd_);
  fd_ = -1;
}

void SocketLine::HangUp() {
  Finish();
}

size_t SocketLine::Receive(uint8_t* buf, size_t max, uint8_t* events) {
  if (fd_ < 0 || max == 0 || rts_.Held()) return 0;
  ssize_t n = recv(fd_, buf, max, MSG_DONTWAIT);
  if (n > 0) {
    if (size_t(n) < max) mayRead_ = false;
    if (events) std::memset(events, pc::kLineNone, size_t(n));
    return size_t(n);
  }
  mayRead_ = false;
  if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    // The socket is finished; our copy of an inherited one is of no use to anyone now.
    Close();
  }
  return 0;
}

// The UART hands bytes over one character at a time, and a system call for each would
// be most of the cost of sending: they are gathered and written in large pieces.
size_t SocketLine::Transmit(const uint8_t* buf, size_t len) {
  if (!connected_) return len;  // no one there: the bytes go nowhere, as on a dead line
  if (len == 1 && ringCount_ < kRingSize) {
    // A UART hands over one byte at a time.
    ring_[(ringHead_ + ringCount_) % kRingSize] = *buf;
    ++ringCount_;
    if (Gathered(1) || ringCount_ >= kFlushAt) FlushOut();
    return 1;
  }
  return TransmitBlock(buf, len);
}

bool SocketLine::Gathered(size_t n) {
  bool interactive = quietPumps_ > 0 && bytesSincePump_ == 0;
  bytesSincePump_ += n;
  return interactive;
}

size_t SocketLine::TransmitBlock(const uint8_t* buf, size_t len) {
  size_t take = std::min(len, kRingSize - ringCount_);
  size_t tail = (ringHead_ + ringCount_) % kRingSize;
  size_t first = std::min(take, kRingSize - tail);
  std::memcpy(ring_ + tail, buf, first);
  std::memcpy(ring_, buf + first, take - first);
  ringCount_ += take;
  bool interactive = Gathered(take);
  if (interactive || len > 1 || ringCount_ >= kFlushAt) FlushOut();
  return take;
}

void SocketLine::FlushOut() {
  while (ringCount_ > 0 && fd_ >= 0 && connected_) {
    size_t first = std::min(ringCount_, kRingSize - ringHead_);
    iovec parts[2] = {{ring_ + ringHead_, first}, {ring_, ringCount_ - first}};
    msghdr msg{};
    msg.msg_iov = parts;
    msg.msg_iovlen = parts[1].iov_len ? 2 : 1;
    ++sendCalls;
    ssize_t n = sendmsg(fd_, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      ringHead_ = (ringHead_ + size_t(n)) % kRingSize;
      ringCount_ -= size_t(n);
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
      if (!wantWrite_) {
        wantWrite_ = true;
        ThePoller().SetWantWrite(fd_, true);
      }
      return;
    }
    PeerGone();
  }
  if (!connected_) ringCount_ = 0;
  if (ringCount_ == 0) {
    ringHead_ = 0;
    heldPumps_ = 0;
  }
}

void SocketLine::WatchInput(bool watch) {
  if (watch == watchInput_) return;
  watchInput_ = watch;
  if (fd_ >= 0 && connected_ && !rts_.Held()) ThePoller().SetWantRead(fd_, watch);
}

void SocketLine::SetOutputs(bool dtr, bool rts) {
  // While held, the socket is not watched for input: what waits there would wake the
  // machine for nothing.
  if (rts_.Set(rts) && fd_ >= 0 && connected_) {
    if (rts_.Held())
      ThePoller().Remove(fd_);
    else {
      ThePoller().Add(fd_, wantWrite_);
      ThePoller().SetWantRead(fd_, watchInput_);
    }
  }
  // Only a falling edge hangs up: the UART comes out of reset with DTR low, and that
  // must not end a call the BBS handed over.
  if (dtr_ && !dtr) HangUp();
  dtr_ = dtr;
}

pc::ModemInputs SocketLine::Inputs() {
  pc::ModemInputs in;
  in.dcd = connected_;
  in.cts = in.dsr = true;
  return in;
}

void SocketLine::Pump() {
  if (fd_ < 0) return;
  bool stream = bytesSincePump_ > 0 && quietPumps_ == 0;
  if (ringCount_ > 0 && (!stream || ++heldPumps_ >= kMaxHeldPumps)) FlushOut();
  quietPumps_ = bytesSincePump_ ? 0 : quietPumps_ + 1;
  bytesSincePump_ = 0;
  pollfd p{fd_, short(POLLIN | POLLRDHUP | (wantWrite_ ? POLLOUT : 0)), 0};
  if (poll(&p, 1, 0) <= 0) return;
  if (p.revents & (POLLIN | POLLRDHUP | POLLHUP | POLLERR)) mayRead_ = true;
  if (connected_ && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) PeerGone();
  if (wantWrite_ && (p.revents & POLLOUT) && connected_) {
    wantWrite_ = false;
    ThePoller().SetWantWrite(fd_, false);
  }
  if (!connected_) {
    int pending = 0;
    if (ioctl(fd_, FIONREAD, &pending) != 0 || pending == 0) Close();
  }
}

std::string CallerSocketFault(int fd) {
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) return "is not open";
  if (!S_ISSOCK(st.st_mode)) return "is not a socket";
  int value = 0;
  socklen_t size = sizeof value;
  if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &value, &size) == 0 && value)
    return "is a listening socket, not a caller's connection: a systemd socket unit needs "
           "Accept=yes, an inetd service 'nowait'";
  size = sizeof value;
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &value, &size) == 0 && value != SOCK_STREAM)
    return "is a datagram socket, not a caller's connection";
  sockaddr_storage peer;
  socklen_t len = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0)
    return "is a socket with no caller at its other end";
  return "";
}

std::unique_ptr<SocketLine> OpenFdLine(int fd, std::string* error) {
  std::string fault = CallerSocketFault(fd);
  if (!fault.empty()) {
    *error = "descriptor " + std::to_string(fd) + " " + fault;
    return nullptr;
  }
  // The door's children (EXEC) must not hold the caller's connection.
  fcntl(fd, F_SETFD, fcntl(fd, F_GETFD) | FD_CLOEXEC);
  return std::make_unique<SocketLine>(fd, true);
}

// --- tcp-listen ---

std::unique_ptr<TcpListenLine> TcpListenLine::Open(const std::string& host, int port,
                                                   std::string* error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) {
    *error = "cannot resolve '" + host + "': " + gai_strerror(rc);
    return nullptr;
  }
  std::string why = "no address to listen on";
  int fd = -1;
  for (addrinfo* a = res; a; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      why = std::string("socket: ") + std::strerror(errno);
      continue;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, a->ai_addr, a->ai_addrlen) == 0 && listen(fd, 1) == 0) break;
    why = "cannot listen on " + (host.empty() ? std::string("*") : host) + ":" + service + ": " +
          std::strerror(errno);
    close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  if (fd < 0) {
    *error = why;
    return nullptr;
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  char portText[NI_MAXSERV] = "0";
  getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, nullptr, 0, portText, sizeof portText,
              NI_NUMERICSERV);

  std::unique_ptr<TcpListenLine> line(new TcpListenLine());
  line->listenFd_ = fd;
  line->port_ = std::atoi(portText);
  line->host_ = host;
  ThePoller().Add(fd);
  PublishToFile("VPC_PORT_FILE", std::to_string(line->port_) + "\n");
  return line;
}

TcpListenLine::~TcpListenLine() {
  if (listenFd_ < 0) return;
  ThePoller().Remove(listenFd_);
  close(listenFd_);
}

void TcpListenLine::Pump() {
  SocketLine::Pump();
  if (listenFd_ < 0 || HadCaller()) return;
  int fd = accept4(listenFd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (fd < 0) return;
  // One caller per run: nobody else gets through once this one is on.
  ThePoller().Remove(listenFd_);
  close(listenFd_);
  listenFd_ = -1;
  Attach(fd);
}

std::string TcpListenLine::Address() const {
  std::string port = std::to_string(port_);
  if (host_.empty()) return "port " + port;
  if (host_.find(':') != std::string::npos) return "[" + host_ + "]:" + port;
  return host_ + ":" + port;
}

void TcpListenLine::WaitForCaller() {
  // A signal from the BBS ends the wait (poll returns early on it): the program then
  // starts on a line without carrier and ends as on a lost call.
  // The node monitor answers meanwhile: the sysop sees the node waiting.
  while (listenFd_ >= 0 && !HadCaller() && !SignalPending()) {
    std::vector<pollfd> fds{pollfd{listenFd_, POLLIN, 0}};
    AddMonitorDescriptors(fds);
    if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
    TheRealClock().Invalidate();
    Pump();
    ServeMonitorWhileWaiting();
  }
}

}  // namespace host
