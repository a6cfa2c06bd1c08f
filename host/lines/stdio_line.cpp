#include "host/lines/stdio_line.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "host/poller.h"

namespace host {

namespace {
// A descriptor shared with the parent must stay blocking, so every read and write
// first asks poll whether it can go ahead; a write is kept within what a ready pipe
// is sure to take.
constexpr size_t kMaxWrite = 512;

short Ready(int fd, short events) {
  pollfd p{fd, events, 0};
  return poll(&p, 1, 0) > 0 ? p.revents : 0;
}
}  // namespace

StdioLine::StdioLine(int in, int out) : in_(in), out_(out) {
  if (isatty(in_) && tcgetattr(in_, &saved_) == 0) {
    termios t = saved_;
    cfmakeraw(&t);
    rawSet_ = tcsetattr(in_, TCSANOW, &t) == 0;
  }
  ThePoller().Add(in_);
}

StdioLine::~StdioLine() {
  if (!eof_) ThePoller().Remove(in_);
  if (rawSet_) tcsetattr(in_, TCSANOW, &saved_);
}

void StdioLine::EndOfInput() {
  if (eof_) return;
  eof_ = true;
  ThePoller().Remove(in_);
}

size_t StdioLine::Receive(uint8_t* buf, size_t max, uint8_t* events) {
  if (eof_ || max == 0 || rts_.Held()) return 0;
  short r = Ready(in_, POLLIN);
  if (!(r & (POLLIN | POLLHUP | POLLERR))) return 0;
  ssize_t n = read(in_, buf, max);
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
  if (n <= 0) {
    EndOfInput();
    return 0;
  }
  if (events) std::memset(events, pc::kLineNone, size_t(n));
  return size_t(n);
}

size_t StdioLine::Transmit(const uint8_t* buf, size_t len) {
  // The caller is gone with the end of input: what is still sent goes nowhere, as on
  // a dropped line, instead of waiting for a full pipe that nobody will read.
  if (eof_) return len;
  short r = Ready(out_, POLLOUT);
  if (r & (POLLERR | POLLHUP | POLLNVAL)) return len;  // nobody reads our output any more
  if (!(r & POLLOUT)) return 0;
  ssize_t n = write(out_, buf, len < kMaxWrite ? len : kMaxWrite);
  if (n >= 0) return size_t(n);
  if (errno == EAGAIN || errno == EINTR) return 0;
  return len;
}

void StdioLine::SetOutputs(bool /*dtr*/, bool rts) {
  if (!rts_.Set(rts) || eof_) return;
  if (rts_.Held())
    ThePoller().Remove(in_);
  else
    ThePoller().Add(in_);
}

pc::ModemInputs StdioLine::Inputs() {
  pc::ModemInputs in;
  in.dcd = !eof_;
  in.cts = in.dsr = true;
  return in;
}

void StdioLine::Pump() {
  if (eof_) return;
  // End of input with nothing left unread: the caller is gone.
  short r = Ready(in_, POLLIN);
  if (r & POLLNVAL) return EndOfInput();
  if (r & (POLLIN | POLLHUP | POLLERR)) {
    int pending = 0;
    if (ioctl(in_, FIONREAD, &pending) == 0 && pending == 0 && (r & POLLHUP)) EndOfInput();
  }
}

}  // namespace host
