#include "host/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace host {

namespace {

const char* Get(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  // A variable set to nothing counts as unset, so the default applies and the parsers below never
  // get an empty value from here.
  return (v && *v) ? v : nullptr;
}

bool ParseUnsigned(const std::string& text, uint32_t max, uint32_t* out, int base = 10) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  unsigned long v = std::strtoul(text.c_str(), &end, base);
  // strtoul stops quietly at the first character it cannot use and accepts a sign, so "12k" is
  // caught by *end and "-1" by its first character. *out is written only on success.
  if (errno || *end || v > max || text[0] == '-' || text[0] == '+') return false;
  *out = uint32_t(v);
  return true;
}

// Words are taken in any case: a sysop's script may well say HEADLESS or Mono.
std::string Lower(const char* v) {
  std::string t = v;
  for (char& c : t) c = char(std::tolower(uint8_t(c)));
  return t;
}

bool IsFolder(const char* path) {
  struct stat st;
  return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// The dump is written at the very end, when nothing can be done about a bad name any
// more: try the file now, leaving no trace of the try.
bool CanWriteFile(const char* path, std::string* why) {
  struct stat st;
  // Remembered before opening, because only a file that this try created may be removed again.
  bool existed = stat(path, &st) == 0;
  if (existed && S_ISDIR(st.st_mode)) {
    *why = "it is a folder";
    return false;
  }
  // Without O_TRUNC an existing file keeps its contents. O_NOCTTY keeps a terminal device named
  // here from becoming the controlling terminal.
  int fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd < 0) {
    *why = std::strerror(errno);
    return false;
  }
  close(fd);
  if (!existed) unlink(path);
  return true;
}

bool Fail(std::string* error, const std::string& var, const std::string& value,
          const std::string& expected) {
  *error = var + ": bad value '" + value + "' (expected " + expected + ")";
  return false;
}

// Standard places: COM1-COM4, with the PS/2's COM3 and COM4.
void DefaultUart(int n, MachineChoice m, UartChoice* u) {
  static const uint16_t atBase[4] = {0x3F8, 0x2F8, 0x3E8, 0x2E8};
  static const uint16_t ps2Base[4] = {0x3F8, 0x2F8, 0x3220, 0x3228};
  static const uint8_t atIrq[4] = {4, 3, 4, 3};
  static const uint8_t ps2Irq[4] = {4, 3, 3, 3};
  // n counts from 0, so COM1 is 0. From COM5 on there is no standard place; base 0 marks that, and
  // ReadSettings tests for it.
  if (n < 4) {
    u->model = "16550a";
    u->base = m == MachineChoice::kPs2 ? ps2Base[n] : atBase[n];
    u->irq = m == MachineChoice::kPs2 ? ps2Irq[n] : atIrq[n];
  } else {
    u->model = "absent";
    u->base = 0;
    u->irq = 0;
  }
}

bool ParseClock(const std::string& v, MachineSettings* s) {
  int y, mo, d, h, mi, sec;
  char extra;
  // The closing %c catches trailing text: a clean date and time converts six items, one more
  // character makes it seven and the form is refused. The shorter form below works the same way
  // with three.
  if (std::sscanf(v.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &sec, &extra) ==
      6) {
    if (y < 1980 || y > 2099 || mo < 1 || mo > 12 || d < 1 || d > 31) return false;
    s->clockHasDate = true;
    s->year = y;
    s->month = mo;
    s->day = d;
  } else if (std::sscanf(v.c_str(), "%2d:%2d:%2d%c", &h, &mi, &sec, &extra) == 3) {
    s->clockHasDate = false;
  } else {
    return false;
  }
  if (h < 0 || h > 23 || mi < 0 || mi > 59 || sec < 0 || sec > 59) return false;
  s->hour = h;
  s->minute = mi;
  s->second = sec;
  // Set last, once every range has passed; the fields before it may already be filled when the
  // time turns out bad.
  s->clockSet = true;
  return true;
}

}  // namespace

bool ReadSettings(MachineSettings* s, std::string* error) {
  *s = MachineSettings{};
  if (const char* v = Get("VPC_MACHINE")) {
    std::string w = Lower(v);
    if (w == "at")
      s->machine = MachineChoice::kAt;
    else if (w == "ps2")
      s->machine = MachineChoice::kPs2;
    else
      return Fail(error, "VPC_MACHINE", v, "at or ps2");
  }
  for (int n = 0; n < 8; ++n) {
    std::string com = "VPC_COM" + std::to_string(n + 1);
    s->comLine[n] = Get(com) ? Get(com) : "none";
    std::string var = "VPC_UART" + std::to_string(n + 1);
    DefaultUart(n, s->machine, &s->uart[n]);
    const char* v = Get(var);
    if (!v) continue;
    std::string text = Lower(v);
    std::string model = text, place;
    if (auto at = text.find('@'); at != std::string::npos) {
      model = text.substr(0, at);
      place = text.substr(at + 1);
    }
    for (char& c : model) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (model != "8250b" && model != "16450" && model != "16550" && model != "16550a" &&
        model != "absent")
      return Fail(error, var, v, "8250b, 16450, 16550, 16550a or absent, optionally @BASE:IRQ");
    s->uart[n].model = model;
    if (!place.empty()) {
      auto colon = place.find(':');
      uint32_t base, irq;
      if (colon == std::string::npos || !ParseUnsigned(place.substr(0, colon), 0xFFF8, &base, 16) ||
          !ParseUnsigned(place.substr(colon + 1), 15, &irq) || base == 0)
        return Fail(error, var, v, "MODEL@BASE:IRQ with a hexadecimal base and an IRQ 0-15");
      s->uart[n].base = uint16_t(base);
      s->uart[n].irq = uint8_t(irq);
    } else if (model != "absent" && s->uart[n].base == 0) {
      return Fail(error, var, v, "a place @BASE:IRQ for COM5-COM8");
    }
  }
  if (const char* v = Get("VPC_FOSSIL")) {
    if (!std::strcmp(v, "on"))
      s->fossil = true;
    else if (!std::strcmp(v, "off"))
      s->fossil = false;
    else
      return Fail(error, "VPC_FOSSIL", v, "on or off");
  }
  if (const char* v = Get("VPC_LOCAL_FALLBACK")) {
    if (!std::strcmp(v, "on"))
      s->localFallback = true;
    else if (!std::strcmp(v, "off"))
      s->localFallback = false;
    else
      return Fail(error, "VPC_LOCAL_FALLBACK", v, "on or off");
  }
  if (const char* v = Get("VPC_CONSOLE")) {
    std::string w = Lower(v);
    if (w == "auto")
      s->console = ConsoleChoice::kAuto;
    else if (w == "terminal")
      s->console = ConsoleChoice::kTerminal;
    else if (w == "headless")
      s->console = ConsoleChoice::kHeadless;
    else
      return Fail(error, "VPC_CONSOLE", v, "terminal, headless or auto");
  }
  if (const char* v = Get("VPC_SCREEN_DUMP")) {
    std::string why;
    if (!CanWriteFile(v, &why))
      return Fail(error, "VPC_SCREEN_DUMP", v, "a file that can be written: " + why);
    s->screenDump = v;
  }
  if (const char* v = Get("VPC_LOG")) s->logFile = v;
  if (const char* v = Get("VPC_MONITOR")) {
    if (std::strcmp(v, "off") != 0 && v[0] != '/')
      return Fail(error, "VPC_MONITOR", v, "an absolute folder, or off");
    s->monitor = v;
  }
  if (const char* v = Get("VPC_CLOCK")) {
    if (!ParseClock(v, s)) return Fail(error, "VPC_CLOCK", v, "HH:MM:SS or YYYY-MM-DD HH:MM:SS");
  }
  if (const char* v = Get("VPC_CLOCK_RATE")) {
    char* end = nullptr;
    double r = std::strtod(v, &end);
    if (*end || !(r > 0) || r > 100000) return Fail(error, "VPC_CLOCK_RATE", v, "a number above 0");
    s->clockRate = r;
  }
  if (const char* v = Get("VPC_VIDEO")) {
    std::string w = Lower(v);
    if (w == "vga")
      s->video = VideoChoice::kVga;
    else if (w == "ega")
      s->video = VideoChoice::kEga;
    else if (w == "mono")
      s->video = VideoChoice::kMono;
    else
      return Fail(error, "VPC_VIDEO", v, "vga, ega or mono");
  }
  struct Size {
    const char* var;
    uint32_t* field;
    uint32_t min, max;
  } sizes[] = {{"VPC_EMS", &s->emsKb, 0, 32768},
               {"VPC_XMS", &s->xmsKb, 0, 65536},
               {"VPC_HEAP", &s->heapKb, 16, 400}};
  for (auto& z : sizes)
    if (const char* v = Get(z.var)) {
      uint32_t n;
      if (!ParseUnsigned(v, z.max, &n) || n < z.min)
        return Fail(error, z.var, v,
                    "a size in KiB from " + std::to_string(z.min) + " to " + std::to_string(z.max));
      *z.field = n;
    }
  for (char d = 'C'; d <= 'Z'; ++d) {
    std::string var = std::string("VPC_DRIVE_") + d;
    if (const char* v = Get(var)) {
      if (v[0] != '/') return Fail(error, var, v, "an absolute host folder");
      if (!IsFolder(v)) return Fail(error, var, v, "a host folder that exists");
      s->drives[d] = v;
    }
  }
  if (const char* v = Get("VPC_DOS_VERSION")) {
    unsigned ma, mi;
    char extra;
    if (std::sscanf(v, "%u.%u%c", &ma, &mi, &extra) != 2 || ma < 2 || ma > 9 || mi > 99)
      return Fail(error, "VPC_DOS_VERSION", v, "MAJOR.MINOR such as 6.22");
    s->dosMajor = uint8_t(ma);
    s->dosMinor = uint8_t(mi);
  }
  return true;
}

}  // namespace host
