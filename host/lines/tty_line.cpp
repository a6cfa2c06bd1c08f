#include "host/lines/tty_line.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "host/poller.h"

namespace host {

namespace {
struct SpeedEntry {
  uint32_t baud;
  speed_t code;
};
constexpr SpeedEntry kSpeeds[] = {
    {50, B50},       {75, B75},         {110, B110},      {134, B134},     {150, B150},
    {200, B200},     {300, B300},       {600, B600},      {1200, B1200},   {1800, B1800},
    {2400, B2400},   {4800, B4800},     {9600, B9600},    {19200, B19200}, {38400, B38400},
    {57600, B57600}, {115200, B115200}, {230400, B230400}};

// A pty answers modem-line requests with one of these; it simply has no modem lines.
bool NoModemLines(int err) {
  return err == ENOTTY || err == EINVAL;
}
}  // namespace

speed_t TtyLine::NearestSpeed(uint32_t baud) {
  const SpeedEntry* best = &kSpeeds[0];
  for (const auto& e : kSpeeds)
    if (std::labs(long(e.baud) - long(baud)) < std::labs(long(best->baud) - long(baud))) best = &e;
  return best->code;
}

std::unique_ptr<TtyLine> TtyLine::Open(const std::string& device, std::string* error) {
  int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot open " + device + ": " + std::strerror(errno);
    return nullptr;
  }
  termios t;
  if (tcgetattr(fd, &t) != 0) {
    *error = device + " is not a terminal device: " + std::strerror(errno);
    close(fd);
    return nullptr;
  }
  cfmakeraw(&t);
  // The door watches carrier itself through the modem status; the kernel must neither
  // hold reads back without it nor drop DTR when the door closes (the BBS keeps the call).
  t.c_cflag |= CLOCAL | CREAD;
  t.c_cflag &= ~(HUPCL | CRTSCTS);
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 0;
  tcsetattr(fd, TCSANOW, &t);
  std::unique_ptr<TtyLine> line(new TtyLine());
  line->fd_ = fd;
  ThePoller().Add(fd);
  line->watched_ = true;
  return line;
}

TtyLine::~TtyLine() {
  if (fd_ < 0) return;
  ThePoller().Remove(fd_);
  close(fd_);
}

size_t TtyLine::Receive(uint8_t* buf, size_t max, uint8_t* events) {
  if (max == 0) return 0;
  ssize_t n = read(fd_, buf, max);
  if (n <= 0) {
    // The device went away (the far end of a pty closed): it would keep the idle wait
    // awake for nothing.
    if ((n == 0 || errno == EIO) && watched_) {
      ThePoller().Remove(fd_);
      watched_ = false;
    }
    return 0;
  }
  if (events) std::memset(events, pc::kLineNone, size_t(n));
  return size_t(n);
}

size_t TtyLine::Transmit(const uint8_t* buf, size_t len) {
  ssize_t n = write(fd_, buf, len);
  if (n >= 0) return size_t(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
    if (!wantWrite_) ThePoller().SetWantWrite(fd_, wantWrite_ = true);
    return 0;
  }
  return len;  // the device is gone; nothing will ever take these bytes
}

void TtyLine::ApplySettings(const pc::LineSettings& s, termios* t) {
  // Speed 0 would drop DTR; a zero divisor only leaves the speed as it was.
  if (s.baud != 0) cfsetspeed(t, NearestSpeed(s.baud));
  t->c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB);
  switch (s.dataBits) {
    case 5:
      t->c_cflag |= CS5;
      break;
    case 6:
      t->c_cflag |= CS6;
      break;
    case 7:
      t->c_cflag |= CS7;
      break;
    default:
      t->c_cflag |= CS8;
      break;
  }
  switch (s.parity) {
    case 'O':
      t->c_cflag |= PARENB | PARODD;
      break;
    case 'E':
      t->c_cflag |= PARENB;
      break;
    case 'M':
      t->c_cflag |= PARENB | CMSPAR | PARODD;
      break;
    case 'S':
      t->c_cflag |= PARENB | CMSPAR;
      break;
    default:
      break;
  }
  if (s.stopBits >= 2) t->c_cflag |= CSTOPB;
}

void TtyLine::SetSettings(const pc::LineSettings& s) {
  termios t;
  if (tcgetattr(fd_, &t) != 0) return;
  ApplySettings(s, &t);
  tcsetattr(fd_, TCSANOW, &t);
}

void TtyLine::SetOutputs(bool dtr, bool rts) {
  int on = (dtr ? TIOCM_DTR : 0) | (rts ? TIOCM_RTS : 0);
  int off = (dtr ? 0 : TIOCM_DTR) | (rts ? 0 : TIOCM_RTS);
  if (on && ioctl(fd_, TIOCMBIS, &on) != 0 && NoModemLines(errno)) return;
  if (off) ioctl(fd_, TIOCMBIC, &off);
}

pc::ModemInputs TtyLine::Inputs() {
  pc::ModemInputs in;
  int bits = 0;
  if (ioctl(fd_, TIOCMGET, &bits) != 0) {
    in.dcd = in.cts = in.dsr = true;  // no modem lines (a pty): a line that is always on
    return in;
  }
  in.dcd = bits & TIOCM_CAR;
  in.cts = bits & TIOCM_CTS;
  in.dsr = bits & TIOCM_DSR;
  in.ri = bits & TIOCM_RNG;
  return in;
}

void TtyLine::SetBreak(bool on) {
  ioctl(fd_, on ? TIOCSBRK : TIOCCBRK);
}

void TtyLine::Pump() {
  if (!wantWrite_) return;
  pollfd p{fd_, POLLOUT, 0};
  if (poll(&p, 1, 0) > 0 && (p.revents & POLLOUT))
    ThePoller().SetWantWrite(fd_, wantWrite_ = false);
}

}  // namespace host
