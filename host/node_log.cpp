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
int logFd = -1;
int logNode = 0;
bool failureTold = false;
}  // namespace

bool OpenNodeLog(const std::string& path, std::string* error) {
  CloseNodeLog();
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = "VPC_LOG: cannot write '" + path + "': " + std::strerror(errno);
    return false;
  }
  logFd = fd;
  failureTold = false;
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
    case pc::NodeEnd::kNoRecords:
      return "no local run on a caller's line: " + detail;
    case pc::NodeEnd::kNoSwapIn:
      return "the door could not come back after the DOS shell";
  }
  return ErrorLevelMeaning(code);
}

LoggedLine::LoggedLine(pc::Line* inner, std::string name, std::string what)
    : inner_(inner), name_(std::move(name)), what_(std::move(what)) {}

void LoggedLine::Saw(bool dcd) {
  if (dcd == carrier_) return;
  carrier_ = dcd;
  if (dcd) {
    hungUp_ = false;
    LogEvent(name_ + ": caller connected (" + what_ + ")");
  } else if (!hungUp_) {
    LogEvent(name_ + ": carrier lost");
  }
}

void LoggedLine::Check() {
  Saw(inner_->Inputs().dcd);
}

size_t LoggedLine::Receive(uint8_t* buf, size_t max, uint8_t* events) {
  return inner_->Receive(buf, max, events);
}

size_t LoggedLine::Transmit(const uint8_t* buf, size_t len) {
  return inner_->Transmit(buf, len);
}

void LoggedLine::SetOutputs(bool dtr, bool rts) {
  if (dtr_ && !dtr && carrier_) {
    hungUp_ = true;
    LogEvent(name_ + ": hung up (DTR dropped)");
  }
  dtr_ = dtr;
  inner_->SetOutputs(dtr, rts);
  Check();
}

pc::ModemInputs LoggedLine::Inputs() {
  pc::ModemInputs in = inner_->Inputs();
  Saw(in.dcd);
  return in;
}

void LoggedLine::Pump() {
  inner_->Pump();
  Check();
}

}  // namespace host
