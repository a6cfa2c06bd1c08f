/*
 * Turns the text of a BBS drop file into a BbsCall and can write three values back into a DOOR.SYS
 * text. ReadDropFile splits the text into lines, picks the format from their content or else from
 * the file name, and hands them to one reader per format. The readers pull numbered lines through
 * a shared Fields object, which remembers the first failure, so they run to their end and the
 * caller looks at the outcome once. CarryBack works on the raw text instead of the split lines, so
 * that untouched bytes survive.
 */
#include "tools/bbsbridge/drop_files.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace bbsbridge {

namespace {

// Narrows a half-open range from both ends; text that is all blanks ends with a == b and gives an
// empty string.
std::string Trim(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return s.substr(a, b - a);
}

std::string Upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// An optional minus sign and then digits only. An empty string and a lone "-" are refused, and the
// limit of 12 characters keeps an accepted value well inside int64_t for strtoll in Number.
bool IsNumber(const std::string& s) {
  size_t i = (!s.empty() && s[0] == '-') ? 1 : 0;
  if (i == s.size() || s.size() > 12) return false;
  for (; i < s.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

// "COM1:" (DOOR.SYS) or "COM1" (DORINFO1.DEF): the port number, or -1.
int ComNumber(const std::string& text, bool colon) {
  std::string s = Upper(Trim(text));
  if (colon) {
    if (s.empty() || s.back() != ':') return -1;
    s.pop_back();
  }
  // IsNumber would accept a minus sign, so it is ruled out here: "COM-1" must not yield a negative
  // port, because callers read any negative result as "not a COM name".
  if (s.size() < 4 || s.compare(0, 3, "COM") != 0 || !IsNumber(s.substr(3)) || s[3] == '-')
    return -1;
  return std::atoi(s.c_str() + 3);
}

// A value from the drop file as it goes into a message: control bytes (a binary file, an
// escape sequence) would act on the sysop's terminal, and a whole file on one line would
// bury the message.
std::string Shown(const std::string& s) {
  // Counts bytes of the input, not of the output: a control byte becomes four characters, such as
  // \x1b for 27, so the result can be longer than 60.
  constexpr size_t kMost = 60;
  std::string out;
  for (size_t i = 0; i < s.size() && i < kMost; ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7F) {
      static const char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += char(c);
    }
  }
  if (s.size() > kMost) out += "...";
  return out;
}

// Both slashes separate, so a DOS path works too. The upper-case result lets ReadDropFile compare
// names without regard to case.
std::string BaseName(const std::string& path) {
  size_t slash = path.find_last_of("/\\");
  return Upper(slash == std::string::npos ? path : path.substr(slash + 1));
}

// Reads the fields of one format, line by line, each check naming its line.
class Fields {
 public:
  Fields(const std::vector<std::string>& lines, DropFormat format)
      : lines_(lines), format_(format) {}

  // Lines count from 1, as in the messages; Text subtracts one to index the vector.
  bool Has(int n) const { return n <= int(lines_.size()); }
  std::string Text(int n, const char* what) {
    if (!Has(n)) {
      Fail(n, what, "is missing");
      return "";
    }
    return Trim(lines_[size_t(n - 1)]);
  }
  // Returns 0 on failure, which is also a valid value for many fields, so a result means something
  // only while ok() holds. After an earlier failure on another line it returns 0 without checking
  // this one.
  int64_t Number(int n, const char* what, int64_t lo, int64_t hi) {
    std::string t = Text(n, what);
    if (!ok_) return 0;
    // A rate such as "38400 BAUD,N,8,1" counts by its leading number.
    std::string lead = t.substr(0, t.find_first_not_of("-0123456789"));
    if (!IsNumber(lead)) {
      Fail(n, what, "is not a number: '" + Shown(t) + "'");
      return 0;
    }
    int64_t v = std::strtoll(lead.c_str(), nullptr, 10);
    if (v < lo || v > hi) {
      Fail(n, what,
           "is out of range (" + std::to_string(lo) + " to " + std::to_string(hi) +
               "): " + Shown(t));
      return 0;
    }
    return v;
  }
  // Only the first failure is kept. The readers go on after a bad line, and what follows must not
  // replace the message that names the real cause.
  void Fail(int n, const char* what, const std::string& why) {
    if (!ok_) return;
    ok_ = false;
    error_ =
        std::string(FormatName(format_)) + " line " + std::to_string(n) + " (" + what + ") " + why;
  }
  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }

 private:
  // A reference, not a copy: the vector must outlive this object, as it does in ReadDropFile.
  const std::vector<std::string>& lines_;
  DropFormat format_;
  bool ok_ = true;
  std::string error_;
};

constexpr int64_t kMaxBaud = 100000000;
constexpr int64_t kMaxLevel = 65535;
constexpr int64_t kMaxMinutes = 32767;

void ReadDoor32(Fields& f, BbsCall* c) {
  int64_t type = f.Number(1, "comm type: 0 local, 1 serial, 2 telnet", 0, 2);
  // At most 1048576, so the cast to int below keeps the value.
  int64_t handle = f.Number(2, "comm or socket handle", 0, 1 << 20);
  c->local = type == 0;
  c->serialHandle = type == 1;
  c->telnetSocket = type == 2;
  c->socketHandle = int(handle);
  c->baud = c->lockedBaud = f.Number(3, "baud rate", 0, kMaxBaud);
  c->bbsName = f.Text(4, "BBS software");
  // Checked but not stored: a bad value here still rejects the file.
  f.Number(5, "user record number", 0, INT32_MAX);
  c->userName = f.Text(6, "user's real name");
  c->alias = f.Text(7, "user's handle");
  c->securityLevel = f.Number(8, "security level", 0, kMaxLevel);
  c->minutesLeft = f.Number(9, "time left in minutes", 0, kMaxMinutes);
  c->ansi = f.Number(10, "emulation: 0 ASCII, 1 ANSI, 2 Avatar, 3 RIP, 4 max graphics", 0, 4) >= 1;
  c->node = int(f.Number(11, "node number", 0, 65535));
  // One of the two names is enough, as MakeDropFile falls back to the alias when the real name is
  // empty.
  if (f.ok() && c->userName.empty() && c->alias.empty()) f.Fail(6, "user's real name", "is empty");
}

void ReadDoorSys(Fields& f, BbsCall* c) {
  std::string com = f.Text(1, "COM port, COM0: for local");
  if (f.ok() && ComNumber(com, true) < 0)
    f.Fail(1, "COM port, COM0: for local", "is not COMn: '" + Shown(com) + "'");
  // After a failure this gives 0 and so marks the call local, which does no harm because
  // ReadDropFile then returns false.
  c->comPort = f.ok() ? ComNumber(com, true) : 0;
  c->local = c->comPort == 0;
  c->baud = f.Number(2, "baud rate", 0, kMaxBaud);
  c->node = int(f.Number(4, "node number", 0, 65535));
  c->lockedBaud = f.Number(5, "locked baud rate", 0, kMaxBaud);
  c->userName = f.Text(10, "user's full name");
  c->location = f.Text(11, "calling from");
  c->phone = f.Text(12, "home phone");
  c->securityLevel = f.Number(15, "security level", 0, kMaxLevel);
  c->callCount = f.Number(16, "times on", 0, 65535);
  c->lastCallDate = f.Text(17, "last date called");
  f.Number(18, "seconds left this call", 0, INT32_MAX);
  c->minutesLeft = f.Number(19, "minutes left this call", 0, kMaxMinutes);
  std::string gr = Upper(f.Text(20, "graphics: GR, NG or 7E"));
  if (f.ok() && gr != "GR" && gr != "NG" && gr != "7E" && gr != "RIP")
    f.Fail(20, "graphics: GR, NG or 7E", "is not GR, NG or 7E: '" + Shown(gr) + "'");
  c->ansi = gr == "GR" || gr == "RIP";
  c->pageLength = f.Number(21, "page length", 0, 255);
  c->uploads = f.Number(28, "total uploads", 0, 65535);
  c->downloads = f.Number(29, "total downloads", 0, 65535);
  c->birthDate = f.Text(32, "birth date");
  c->sysopName = f.Text(35, "sysop's name");
  c->alias = f.Text(36, "alias");
  c->lastCallTime = f.Text(45, "time of last call");
  c->comment = f.Text(50, "user comment");
  // The highest line read, and a missing line is a failure, so a DOOR.SYS shorter than 52 lines is
  // rejected. Lines that no call here names are not checked.
  c->messagesLeft = f.Number(52, "messages left", 0, 65535);
  if (f.ok() && c->userName.empty()) f.Fail(10, "user's full name", "is empty");
}

void ReadDorinfo(Fields& f, BbsCall* c) {
  c->bbsName = f.Text(1, "BBS name");
  std::string first = f.Text(2, "sysop's first name"), last = f.Text(3, "sysop's last name");
  // Trim removes the joining space when either half is empty, so "Ann" and "" give "Ann", and two
  // empty halves give an empty name.
  c->sysopName = Trim(first + " " + last);
  std::string com = f.Text(4, "COM port, COM0 for local");
  if (f.ok() && ComNumber(com, false) < 0)
    f.Fail(4, "COM port, COM0 for local", "is not COMn: '" + Shown(com) + "'");
  c->comPort = f.ok() ? ComNumber(com, false) : 0;
  c->local = c->comPort == 0;
  c->baud = c->lockedBaud = f.Number(5, "baud rate", 0, kMaxBaud);
  f.Number(6, "network type", 0, 255);
  first = f.Text(7, "user's first name");
  last = f.Text(8, "user's last name");
  c->userName = Trim(first + " " + last);
  c->location = f.Text(9, "location");
  c->ansi = f.Number(10, "graphics: 0 ASCII, 1 ANSI, 2 Avatar", 0, 3) >= 1;
  c->securityLevel = f.Number(11, "security level", 0, kMaxLevel);
  c->minutesLeft = f.Number(12, "minutes left", 0, kMaxMinutes);
  if (f.ok() && c->userName.empty()) f.Fail(7, "user's first name", "is empty");
}

}  // namespace

const char* FormatName(DropFormat f) {
  switch (f) {
    case DropFormat::kDoor32Sys:
      return "DOOR32.SYS";
    case DropFormat::kDoorSys:
      return "DOOR.SYS";
    case DropFormat::kDorinfo:
      return "DORINFO1.DEF";
  }
  return "?";
}

// Blank lines are kept, since the readers find fields by position. A final newline adds no extra
// line: "a\r\n\r\nb\r\n" gives "a", "" and "b".
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    at = end + 1;
  }
  // A DOS end-of-file mark ends the text.
  if (!lines.empty() && lines.back() == "\x1A") lines.pop_back();
  return lines;
}

// When no format is recognised, *call is left untouched; when a field fails, it has been reset and
// partly filled, so use it only after true. A node digit is taken from a 12-character name at
// index 7: DORINFO3.DEF gives node 3.
bool ReadDropFile(const std::string& text, const std::string& fileName, BbsCall* call,
                  std::string* error) {
  std::vector<std::string> lines = SplitLines(text);
  auto line = [&](size_t n) { return n <= lines.size() ? Trim(lines[n - 1]) : std::string(); };
  std::string name = BaseName(fileName);
  DropFormat format;
  // By content first: BBSes name their files in all sorts of ways.
  if (ComNumber(line(1), true) >= 0) {
    format = DropFormat::kDoorSys;
  } else if (ComNumber(line(4), false) >= 0 && Upper(line(5)).find("BAUD") != std::string::npos) {
    format = DropFormat::kDorinfo;
  } else if (line(1).size() == 1 && line(1)[0] >= '0' && line(1)[0] <= '2' && IsNumber(line(2))) {
    format = DropFormat::kDoor32Sys;
  } else if (name == "DOOR32.SYS") {
    // The name decides only when the content did not; the reader then reports which line is wrong.
    format = DropFormat::kDoor32Sys;
  } else if (name == "DOOR.SYS") {
    format = DropFormat::kDoorSys;
  } else if (name.rfind("DORINFO", 0) == 0 && name.size() > 4 &&
             name.substr(name.size() - 4) == ".DEF") {
    format = DropFormat::kDorinfo;
  } else {
    *error = fileName + ": not a DOOR32.SYS, DOOR.SYS or DORINFO1.DEF (its first line is '" +
             Shown(line(1)) + "')";
    return false;
  }
  *call = BbsCall{};
  call->format = format;
  Fields f(lines, format);
  switch (format) {
    case DropFormat::kDoor32Sys:
      ReadDoor32(f, call);
      break;
    case DropFormat::kDoorSys:
      ReadDoorSys(f, call);
      break;
    case DropFormat::kDorinfo:
      ReadDorinfo(f, call);
      break;
  }
  if (!f.ok()) {
    *error = fileName + ": " + f.error();
    return false;
  }
  // DORINFOn.DEF names its node in the file name.
  if (format == DropFormat::kDorinfo && call->node < 0 && name.size() == 12 &&
      std::isdigit(static_cast<unsigned char>(name[7])))
    call->node = name[7] - '0';
  return true;
}

std::string CarryBack(const std::string& text, DropFormat format, int64_t minutesLeft,
                      int64_t securityLevel) {
  if (format != DropFormat::kDoorSys) return text;
  std::string out;
  size_t at = 0;
  int n = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    size_t next = end == std::string::npos ? text.size() : end + 1;
    // Splits each line into its body and its line end, which is copied unchanged, whether CR LF,
    // LF or nothing on the last line.
    size_t bodyEnd = end == std::string::npos ? text.size() : end;
    if (bodyEnd > at && text[bodyEnd - 1] == '\r') --bodyEnd;
    ++n;
    std::string body = text.substr(at, bodyEnd - at);
    if (n == 15) body = std::to_string(securityLevel);
    if (n == 18) body = std::to_string(minutesLeft * 60);
    if (n == 19) body = std::to_string(minutesLeft);
    out += body;
    out += text.substr(bodyEnd, next - bodyEnd);
    at = next;
  }
  return out;
}

}  // namespace bbsbridge
