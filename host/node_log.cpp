#include "host/node_log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "host/cp437.h"
#include "host/screen_text.h"
#include "pc/node_status.h"

namespace host {

namespace {
volatile int logFd = -1;
volatile int logNode = 0;
bool failureTold = false;
// The local time's offset from UTC, taken when the log opens: a signal handler may not
// ask the C library for it.
volatile long utcOffsetSeconds = 0;

// Appends the decimal digits of v, at least `width` of them.
char* PutNumber(char* at, long v, int width) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = char('0' + v % 10);
    v /= 10;
  } while (v > 0 || n < width);
  while (n > 0) *at++ = digits[--n];
  return at;
}

// "YYYY-MM-DD HH:MM:SS" of the local time now, with async-signal-safe calls only.
char* PutStampNow(char* at) {
  timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  long t = long(now.tv_sec) + utcOffsetSeconds;
  long days = t / 86400, secs = t % 86400;
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  // Days since 1970-01-01 to a civil date (Howard Hinnant's algorithm).
  long z = days + 719468;
  long era = (z >= 0 ? z : z - 146096) / 146097;
  long doe = z - era * 146097;
  long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  long mp = (5 * doy + 2) / 153;
  long d = doy - (153 * mp + 2) / 5 + 1;
  long m = mp < 10 ? mp + 3 : mp - 9;
  long y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  at = PutNumber(at, y, 4);
  *at++ = '-';
  at = PutNumber(at, m, 2);
  *at++ = '-';
  at = PutNumber(at, d, 2);
  *at++ = ' ';
  at = PutNumber(at, secs / 3600, 2);
  *at++ = ':';
  at = PutNumber(at, secs / 60 % 60, 2);
  *at++ = ':';
  return PutNumber(at, secs % 60, 2);
}
}  // namespace

void LogEventNow(const char* text) {
  int fd = logFd;
  if (fd < 0) return;
  char line[512];
  char* at = PutStampNow(line);
  const char* node = " node ";
  for (const char* p = node; *p; ++p) *at++ = *p;
  at = PutNumber(at, logNode, 1);
  *at++ = ':';
  *at++ = ' ';
  char* end = line + sizeof line - 1;
  for (const char* p = text; *p && at < end; ++p) *at++ = *p;
  *at++ = '\n';
  ssize_t n = write(fd, line, size_t(at - line));
  (void)n;
}

bool OpenNodeLog(const std::string& path, std::string* error) {
  CloseNodeLog();
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = "VPC_LOG: cannot write '" + path + "': " + std::strerror(errno);
    return false;
  }
  logFd = fd;
  failureTold = false;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  utcOffsetSeconds = tm.tm_gmtoff;
  return true;
}

void CloseNodeLog() {
  if (logFd >= 0) close(logFd);
  logFd = -1;
}

bool NodeLogOpen() {
  return logFd >= 0;
}

void SetLogNode(int node) {
  logNode = node;
}

int NodeFromSwitches(int argc, char** argv) {
  int node = 0;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    // The last such switch wins and one digit is read: "-N12" gives 1, a bare "/n" gives 0. The
    // terminating zero ends the tests on short arguments.
    if ((a[0] == '-' || a[0] == '/') && (a[1] == 'N' || a[1] == 'n'))
      node = (a[2] >= '0' && a[2] <= '9') ? a[2] - '0' : 0;
  }
  return node;
}

void LogEvent(const std::string& text) {
  if (logFd < 0) return;
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  std::string line = std::string(stamp) + " node " + std::to_string(logNode) + ": " + text + "\n";
  // One write a line: with O_APPEND, lines from nodes sharing the file never interleave.
  ssize_t n = write(logFd, line.data(), line.size());
  // A short count is a failure too. Nothing may be called between the write and strerror below
  // that could change errno.
  if (n != ssize_t(line.size()) && !failureTold) {
    // Said once: a full disk would otherwise cost a message an event.
    failureTold = true;
    std::string why = n < 0 ? std::strerror(errno) : "written short";
    std::fprintf(stderr, "VPC_LOG: the node log cannot be written (%s); its events are lost\n",
                 why.c_str());
  }
}

void LogNodeEvent(const uint8_t* text, size_t n) {
  std::string s;
  // Converted byte by byte, because the log is UTF-8 and one CP437 character can take several
  // bytes there.
  for (size_t i = 0; i < n; ++i) WriteUtf8Glyph(Cp437ToUnicode(text[i]), s);
  LogEvent(s);
}

std::string ErrorLevelMeaning(int code) {
  switch (code) {
    case 0:
      return "normal end";
    case 1:
      return "bad switch, or the sysop threw the caller out";
    case 2:
      return "bad node number";
    case 98:
      return "the drop file or configuration of a caller's line could not be read";
    case 99:
      return "carrier lost, or hung up by the BBS";
    case 255:
      return "bad machine setting";
    default:
      break;
  }
  // The rest are the low byte of a port error, or the number of a disk error met while
  // writing the records back.
  return "the port could not be opened, or a disk error at the write-back";
}

std::string EndReasonText(int code) {
  const pc::NodeStatus& s = pc::nodeStatus;
  std::string detail;
  for (int i = 0; i < s.endDetail.length; ++i)
    WriteUtf8Glyph(Cp437ToUnicode(s.endDetail.text[i]), detail);
  switch (s.endReason) {
    case pc::NodeEnd::kNone:
      break;
    case pc::NodeEnd::kCallerKey:
      return "normal end, the caller's key";
    case pc::NodeEnd::kTimeLimit:
      return "time limit";
    case pc::NodeEnd::kInactivity:
      return "inactivity";
    case pc::NodeEnd::kCarrierLost:
      return "carrier lost";
    case pc::NodeEnd::kBbsSignal:
      return "the BBS hung up, a signal";
    case pc::NodeEnd::kSysopHangUp:
      return "the sysop's hang-up, Alt+H";
    case pc::NodeEnd::kLockOut:
      return "the sysop's lock-out, Alt+L";
    case pc::NodeEnd::kThrowOut:
      return "the sysop's throw-out, Alt+Q";
    case pc::NodeEnd::kRuntimeError:
      return detail.empty() ? "runtime error" : detail;
    case pc::NodeEnd::kPortFailed:
      return "the port would not open: " + detail;
    case pc::NodeEnd::kBadSwitch:
      return "bad switch on the command line";
    case pc::NodeEnd::kBadNode:
      return "bad node number";
    case pc::NodeEnd::kHelpShown:
      return "the switch help was shown";
    case pc::NodeEnd::kWriteBackFailed:
      return "the records were not written back: " + detail;
    case pc::NodeEnd::kNoRecords:
      return "no local run on a caller's line: " + detail;
    case pc::NodeEnd::kNoSwapIn:
      return "the door could not come back after the DOS shell";
  }
  return ErrorLevelMeaning(code);
}

// inner must outlive this object. The carrier is taken as down at the start, so one already up is
// logged as a connection at the first look.
LoggedLine::LoggedLine(pc::Line* inner, std::string name, std::string what)
    : inner_(inner), name_(std::move(name)), what_(std::move(what)) {}

// Every carrier reading ends here; an unchanged one returns at once, which lets the pump ask as
// often as it likes.
void LoggedLine::Saw(bool dcd) {
  if (dcd == carrier_) return;
  carrier_ = dcd;
  if (dcd) {
    // A new call forgets the last hang-up, so its own loss of carrier is logged again.
    hungUp_ = false;
    LogEvent(name_ + ": caller connected (" + what_ + ")");
  } else if (!hungUp_) {
    // Skipped after the door's own hang-up, which already has its line.
    LogEvent(name_ + ": carrier lost");
  }
}

void LoggedLine::Check() {
  Saw(inner_->Inputs().dcd);
}

// Data calls do not look at the carrier; a change waits for the next Pump, Inputs, SetOutputs or
// Check.
size_t LoggedLine::Receive(uint8_t* buf, size_t max, uint8_t* events) {
  return inner_->Receive(buf, max, events);
}

size_t LoggedLine::Transmit(const uint8_t* buf, size_t len) {
  return inner_->Transmit(buf, len);
}

void LoggedLine::SetOutputs(bool dtr, bool rts) {
  // Only a drop from on to off with a caller present counts. hungUp_ is set before the inner line
  // hears of it, so a carrier that falls at once is not logged as lost by the Check below.
  if (dtr_ && !dtr && carrier_) {
    hungUp_ = true;
    LogEvent(name_ + ": hung up (DTR dropped)");
  }
  dtr_ = dtr;
  inner_->SetOutputs(dtr, rts);
  Check();
}

pc::ModemInputs LoggedLine::Inputs() {
  // One reading serves both the caller and the log; Check here would read the line a second time.
  pc::ModemInputs in = inner_->Inputs();
  Saw(in.dcd);
  return in;
}

void LoggedLine::Pump() {
  // Pumped first, so a carrier change it brings is logged in the same pass.
  inner_->Pump();
  Check();
}

}  // namespace host
