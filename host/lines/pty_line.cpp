#include "host/lines/pty_line.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "host/host_clock.h"
#include "host/lines/publish.h"
#include "host/monitor.h"
#include "host/poller.h"
#include "host/signals.h"

namespace host {

std::unique_ptr<PtyLine> PtyLine::Open(std::string* error, bool quiet) {
  int m = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (m < 0) {
    *error = std::string("cannot create a pseudo-terminal: ") + std::strerror(errno);
    return nullptr;
  }
  char name[128];
  if (grantpt(m) != 0 || unlockpt(m) != 0 || ptsname_r(m, name, sizeof name) != 0) {
    *error = std::string("cannot set up the pseudo-terminal: ") + std::strerror(errno);
    close(m);
    return nullptr;
  }
  // Opening and closing the slave once makes the master report a hang-up until a
  // caller opens it; a slave that was never opened looks connected. Raw mode set on the
  // slave here stays for whoever opens it next.
  int s = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (s < 0) {
    *error = std::string("cannot open ") + name + ": " + std::strerror(errno);
    close(m);
    return nullptr;
  }
  termios t;
  if (tcgetattr(s, &t) == 0) {
    cfmakeraw(&t);
    tcsetattr(s, TCSANOW, &t);
  }
  close(s);

  std::unique_ptr<PtyLine> line(new PtyLine());
  line->master_ = m;
  line->slaveName_ = name;
  if (!quiet) std::fprintf(stderr, "COM line on %s\n", name);
  PublishToFile("VPC_PTY_FILE", line->slaveName_ + "\n");
  line->UpdateCarrier();
  return line;
}

PtyLine::~PtyLine() {
  if (master_ < 0) return;
  ThePoller().Remove(master_);
  close(master_);
}

// The master shows POLLHUP while no one holds the slave open. It stays "ready" then,
// so it leaves the idle wait's set until the caller is back (the clock tick still
// wakes the machine to look).
void PtyLine::UpdateCarrier() {
  pollfd p{master_, short(POLLIN | (wantWrite_ ? POLLOUT : 0)), 0};
  poll(&p, 1, 0);
  carrier_ = !(p.revents & POLLHUP);
  if (wantWrite_ && (p.revents & POLLOUT)) {
    wantWrite_ = false;
    if (watched_) ThePoller().SetWantWrite(master_, false);
  }
  bool watch = carrier_ && !rts_.Held();
  if (watch && !watched_) {
    ThePoller().Add(master_, wantWrite_);
    watched_ = true;
  } else if (!watch && watched_) {
    ThePoller().Remove(master_);
    watched_ = false;
  }
}

void PtyLine::Pump() {
  UpdateCarrier();
}

void PtyLine::AwaitCaller() {
  // The master stays "ready" with POLLHUP while the slave is closed, so there is no
  // event to sleep on: look a few dozen times a second.
  UpdateCarrier();
  while (!carrier_ && !SignalPending()) {
    std::vector<pollfd> fds;
    AddMonitorDescriptors(fds);
    poll(fds.data(), fds.size(), 25);
    UpdateCarrier();
    ServeMonitorWhileWaiting();
  }
  TheRealClock().Invalidate();
}

void PtyLine::SetOutputs(bool /*dtr*/, bool rts) {
  if (rts_.Set(rts)) UpdateCarrier();
}

size_t PtyLine::Receive(uint8_t* buf, size_t max, uint8_t* events) {
  if (max == 0 || rts_.Held()) return 0;
  ssize_t n = read(master_, buf, max);
  if (n <= 0) {
    if (n < 0 && errno == EIO) UpdateCarrier();
    return 0;
  }
  if (events) std::memset(events, pc::kLineNone, size_t(n));
  return size_t(n);
}

size_t PtyLine::Transmit(const uint8_t* buf, size_t len) {
  // The pty keeps what is written while no one listens and hands it to the next one
  // who opens it; with carrier down it must go nowhere instead.
  if (!carrier_) UpdateCarrier();
  if (!carrier_) return len;
  ssize_t n = write(master_, buf, len);
  if (n >= 0) return size_t(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
    wantWrite_ = true;
    if (watched_) ThePoller().SetWantWrite(master_, true);
    return 0;
  }
  UpdateCarrier();
  return len;
}

pc::ModemInputs PtyLine::Inputs() {
  pc::ModemInputs in;
  in.dcd = carrier_;
  in.cts = in.dsr = true;
  return in;
}

}  // namespace host
