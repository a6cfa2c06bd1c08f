/*
 * Turns a line setting into a chain of pc::Line objects and keeps the chain alive. OpenLine splits
 * the text into options, an optional modem prefix, a type and its argument, refuses bad
 * combinations, has OpenBase make the host line, and then wraps that from the inside out. Only the
 * outermost object goes into Registry(), and it owns what it wraps. The remaining functions take a
 * pointer from OpenLine and look through its wrappers with dynamic_cast.
 */
#include "host/lines/open_line.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <vector>

#include "host/lines/charset_probe.h"
#include "host/lines/pty_line.h"
#include "host/lines/socket_line.h"
#include "host/lines/stdio_line.h"
#include "host/lines/tcp_dial.h"
#include "host/lines/telnet.h"
#include "host/lines/tty_line.h"
#include "host/lines/utf8_line.h"
#include "pc/hayes_modem.h"

namespace host {

namespace {

// Function-local, so it is built on first use; its destruction at normal exit runs the destructors
// of the lines still open.
std::vector<std::unique_ptr<pc::Line>>& Registry() {
  static std::vector<std::unique_ptr<pc::Line>> lines;
  return lines;
}

// Line types and options are words, taken in any case; what follows a type's colon (a
// device, a host name) is the host's and keeps its case.
std::string Lower(std::string t) {
  // tolower is undefined for negative values, which a plain char above 127 can be.
  for (char& c : t) c = char(std::tolower(static_cast<unsigned char>(c)));
  return t;
}

// Digits only, so the signs and blanks strtol would accept are refused. On a range failure *value
// has already been written: use it only after true.
bool ParseNumber(const std::string& text, long lo, long hi, long* value) {
  if (text.empty() || text.size() > 10) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  *value = std::strtol(text.c_str(), nullptr, 10);
  return *value >= lo && *value <= hi;
}

std::unique_ptr<pc::Line> OpenTcpListen(const std::string& arg, std::string* error) {
  std::string host, port = arg;
  // "[::1]:2323" has "]:" at index 4, giving host "::1" and port "2323". The brackets are dropped
  // because getaddrinfo takes the bare address.
  if (!arg.empty() && arg[0] == '[') {  // [v6-address]:port
    size_t close = arg.find("]:");
    if (close == std::string::npos) {
      *error = "tcp-listen needs [HOST]:PORT, got '" + arg + "'";
      return nullptr;
    }
    host = arg.substr(1, close - 1);
    port = arg.substr(close + 2);
  } else if (size_t colon = arg.rfind(':'); colon != std::string::npos) {
    // Split at the last colon; with no colon the whole argument is the port and the empty host
    // listens on the wildcard address.
    host = arg.substr(0, colon);
    port = arg.substr(colon + 1);
  }
  long n;
  if (!ParseNumber(port, 0, 65535, &n)) {
    *error = "tcp-listen needs a port number from 0 to 65535, got '" + port + "'";
    return nullptr;
  }
  return TcpListenLine::Open(host, int(n), error);
}

std::unique_ptr<pc::Line> OpenBase(const std::string& type, const std::string& arg, bool hasArg,
                                   std::string* error) {
  // Sets the error itself, so a caller need only return nullptr.
  auto noArg = [&]() {
    if (hasArg) *error = "line type '" + type + "' takes no argument";
    return !hasArg;
  };
  if (type == "none") return noArg() ? std::make_unique<NoneLine>() : nullptr;
  if (type == "stdio") return noArg() ? std::make_unique<StdioLine>(0, 1) : nullptr;
  if (type == "pty") {
    if (!noArg()) return nullptr;
    return PtyLine::Open(error);
  }
  if (type == "tcp-listen") {
    if (!hasArg || arg.empty()) {
      *error = "tcp-listen needs a port: tcp-listen:[HOST:]PORT";
      return nullptr;
    }
    return OpenTcpListen(arg, error);
  }
  if (type == "fd") {
    long n;
    if (!hasArg || !ParseNumber(arg, 0, 1 << 20, &n)) {
      *error = "fd needs a descriptor number: fd:N";
      return nullptr;
    }
    return OpenFdLine(int(n), error);
  }
  if (type == "tty") {
    if (!hasArg || arg.empty()) {
      *error = "tty needs a device: tty:DEVICE";
      return nullptr;
    }
    return TtyLine::Open(arg, error);
  }
  *error = "unknown line type '" + type +
           "' (valid: none, stdio, pty, tcp-listen:[HOST:]PORT, fd:N, tty:DEVICE, each maybe "
           "behind modem:)";
  return nullptr;
}

}  // namespace

pc::Line* OpenLine(const std::string& setting, std::string* error) {
  std::string dummy;
  if (!error) error = &dummy;
  std::string base = setting;
  bool telnet = false, utf8 = false, autoCharset = false, owns = false;
  // Options only set flags here, so their order does not matter. One trailing comma is accepted,
  // but an empty word between two commas is an unknown option.
  if (size_t comma = setting.find(','); comma != std::string::npos) {
    base = setting.substr(0, comma);
    std::string rest = setting.substr(comma + 1);
    while (!rest.empty()) {
      size_t next = rest.find(',');
      std::string opt = Lower(rest.substr(0, next));
      if (opt == "telnet") {
        telnet = true;
      } else if (opt == "utf8") {
        utf8 = true;
      } else if (opt == "auto") {
        autoCharset = true;
      } else if (opt == "owns") {
        owns = true;
      } else {
        *error = "unknown line option '" + opt + "' (valid: ,telnet ,utf8 ,auto ,owns)";
        return nullptr;
      }
      rest = next == std::string::npos ? "" : rest.substr(next + 1);
    }
  }
  // modem:LINE puts a Hayes modem in front of the line; telnet is the caller's side.
  bool modem = Lower(base.substr(0, 6)) == "modem:";
  if (modem) base = base.substr(6);
  // Only the first colon splits: "tcp-listen:[::1]:23" leaves "[::1]:23" as the argument.
  size_t colon = base.find(':');
  std::string type = Lower(base.substr(0, colon));
  std::string arg = colon == std::string::npos ? "" : base.substr(colon + 1);
  if (type.empty()) {
    *error = modem ? "modem needs a line behind it: modem:LINE" : "no line type given";
    return nullptr;
  }
  if (modem && type == "modem") {
    *error = "modem needs a line behind it: modem:LINE";
    return nullptr;
  }
  // Combinations are refused before OpenBase runs, because opening already has effects outside: a
  // bound port, a published file, a pty name on stderr.
  if (autoCharset && utf8) {
    *error = "',auto' asks the caller's terminal and ',utf8' fixes the answer: give one of them";
    return nullptr;
  }
  if (autoCharset && modem) {
    *error =
        "',auto' cannot ask through a modem: its caller comes after the door started; "
        "use ',utf8' for UTF-8 callers";
    return nullptr;
  }
  if (owns && type != "fd") {
    *error = "',owns' is for an inherited socket (fd:N): the door holds every other line alone";
    return nullptr;
  }
  // Passing whether a colon was there lets "pty:" be refused although its argument is empty.
  std::unique_ptr<pc::Line> line = OpenBase(type, arg, colon != std::string::npos, error);
  if (!line) return nullptr;
  // The cast holds because only fd gets here with owns, and OpenFdLine makes a SocketLine; it must
  // come before any wrapping.
  if (owns) static_cast<SocketLine*>(line.get())->OwnConnection();
  if (telnet) line = std::make_unique<TelnetLine>(std::move(line), autoCharset);
  // Outside telnet: the characters are converted, then the wire's IACs doubled.
  if (utf8) line = std::make_unique<Utf8Line>(std::move(line));
  if (autoCharset) line = std::make_unique<AutoCharsetLine>(std::move(line));
  if (modem) line = std::make_unique<pc::HayesModem>(std::move(line), &TheTcpDialer());
  // The vector may move its unique_ptrs as it grows, but the lines stay put, so pointers handed
  // out earlier remain valid.
  Registry().push_back(std::move(line));
  return Registry().back().get();
}

// Matches only the outermost pointer, as OpenLine returned it; an inner line or null is ignored.
// Erasing frees the whole chain.
void CloseLine(pc::Line* line) {
  auto& r = Registry();
  for (auto it = r.begin(); it != r.end(); ++it)
    if (it->get() == line) {
      r.erase(it);
      return;
    }
}

std::string AskCallersTerminal(pc::Line* line) {
  auto* a = dynamic_cast<AutoCharsetLine*>(line);
  return a ? a->Probe() : "";
}

// Peels in the reverse of OpenLine's wrapping order, each layer being optional. A modem is not
// peeled and would stop it at once.
pc::Line* BaseLine(pc::Line* line) {
  if (auto* a = dynamic_cast<AutoCharsetLine*>(line)) line = a->Inner();
  if (auto* u = dynamic_cast<Utf8Line*>(line)) line = u->Inner();
  if (auto* t = dynamic_cast<TelnetLine*>(line)) line = t->Inner();
  return line;
}

// The modem is outermost, so it comes off before BaseLine can see the filters.
int ListeningPort(pc::Line* line) {
  if (auto* m = dynamic_cast<pc::HayesModem*>(line)) line = m->Inner();
  if (auto* l = dynamic_cast<TcpListenLine*>(BaseLine(line))) return l->Port();
  return 0;
}

}  // namespace host
