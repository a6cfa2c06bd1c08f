#include "host/terminal.h"

#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <exception>

#include <langinfo.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "host/cp437.h"
#include "host/host_clock.h"
#include "host/poller.h"
#include "pc/keyboard.h"
#include "pc/machine.h"
#include "pc/speaker.h"
#include "pc/video.h"

#ifndef NCURSES_WIDECHAR
#define NCURSES_WIDECHAR 1
#endif
#include <ncursesw/curses.h>
#include <ncursesw/term.h>

namespace host {

// ---------------------------------------------------------------------------
// Keys

namespace {

constexpr uint8_t kEsc = 0x1B;

// The US keyboard's scan code for a character, with whether it needs Shift.
uint8_t ScanOfChar(uint8_t c, bool& shifted) {
  static const char* const kRows[] = {"1234567890-=", "qwertyuiop[]", "asdfghjkl;'`", "\\zxcvbnm,./"};
  static const char* const kShiftedRows[] = {"!@#$%^&*()_+", "QWERTYUIOP{}", "ASDFGHJKL:\"~", "|ZXCVBNM<>?"};
  static const uint8_t kFirstScan[] = {0x02, 0x10, 0x1E, 0x2B};
  shifted = false;
  if (c == ' ') return 0x39;
  for (int r = 0; r < 4; ++r) {
    if (const char* p = std::strchr(kRows[r], c); p && c) return uint8_t(kFirstScan[r] + (p - kRows[r]));
    if (const char* p = std::strchr(kShiftedRows[r], c); p && c) {
      shifted = true;
      return uint8_t(kFirstScan[r] + (p - kShiftedRows[r]));
    }
  }
  return 0;
}

enum Nav { kHome, kUp, kPgUp, kLeft, kRight, kEnd, kDown, kPgDn, kIns, kDel, kNavCount };
constexpr uint8_t kNavPlain[kNavCount] = {0x47, 0x48, 0x49, 0x4B, 0x4D, 0x4F, 0x50, 0x51, 0x52, 0x53};
constexpr uint8_t kNavCtrl[kNavCount] = {0x77, 0x8D, 0x84, 0x73, 0x74, 0x75, 0x91, 0x76, 0x92, 0x93};
constexpr uint8_t kNavAlt[kNavCount] = {0x97, 0x98, 0x99, 0x9B, 0x9D, 0x9F, 0xA0, 0xA1, 0xA2, 0xA3};

// xterm's modifier parameter: 1 + Shift 1 + Alt 2 + Ctrl 4 (+ Meta 8, taken as Alt).
uint8_t ShiftOfModifier(int m) {
  int bits = m > 1 ? m - 1 : 0;
  uint8_t s = 0;
  if (bits & 1) s |= pc::kShiftLeft;
  if (bits & 10) s |= pc::kShiftAlt;
  if (bits & 4) s |= pc::kShiftCtrl;
  return s;
}

BiosKey NavKey(Nav n, uint8_t shift) {
  uint8_t scan = (shift & pc::kShiftAlt) ? kNavAlt[n] : (shift & pc::kShiftCtrl) ? kNavCtrl[n] : kNavPlain[n];
  return BiosKey{0, scan, shift};
}

// F1..F12 as index 0..11.
BiosKey FunctionKey(int i, uint8_t shift) {
  uint8_t scan;
  if (i < 10) {
    uint8_t base = (shift & pc::kShiftAlt) ? 0x68 : (shift & pc::kShiftCtrl) ? 0x5E : (shift & pc::kShiftLeft) ? 0x54 : 0x3B;
    scan = uint8_t(base + i);
  } else {
    uint8_t base = (shift & pc::kShiftAlt) ? 0x8B : (shift & pc::kShiftCtrl) ? 0x89 : (shift & pc::kShiftLeft) ? 0x87 : 0x85;
    scan = uint8_t(base + (i - 10));
  }
  return BiosKey{0, scan, shift};
}

// One character typed without Alt.
bool PlainKey(uint8_t c, BiosKey& k) {
  bool shifted = false;
  switch (c) {
    case 0x0D: k = {0x0D, 0x1C, 0}; return true;
    case 0x09: k = {0x09, 0x0F, 0}; return true;
    case 0x08:
    case 0x7F: k = {0x08, 0x0E, 0}; return true;
    case 0x0A: k = {0x0A, 0x1C, pc::kShiftCtrl}; return true;
    case 0x00: k = {0x00, 0x03, pc::kShiftCtrl}; return true;
    case 0x1C: k = {0x1C, 0x2B, pc::kShiftCtrl}; return true;
    case 0x1D: k = {0x1D, 0x1B, pc::kShiftCtrl}; return true;
    case 0x1E: k = {0x1E, 0x07, pc::kShiftCtrl}; return true;
    case 0x1F: k = {0x1F, 0x0C, pc::kShiftCtrl}; return true;
    default: break;
  }
  if (c >= 0x01 && c <= 0x1A) {
    k = {c, ScanOfChar(uint8_t('a' + c - 1), shifted), pc::kShiftCtrl};
    return true;
  }
  if (c >= 0x20 && c < 0x7F) {
    uint8_t scan = ScanOfChar(c, shifted);
    k = {c, scan, uint8_t(shifted ? pc::kShiftLeft : 0)};
    return true;
  }
  return false;
}

// A character typed with Alt: the BIOS gives no character, only the key's code.
bool AltKey(uint8_t c, BiosKey& k) {
  bool shifted = false;
  if (c >= '1' && c <= '9') {
    k = {0, uint8_t(0x78 + (c - '1')), pc::kShiftAlt};
    return true;
  }
  switch (c) {
    case '0': k = {0, 0x81, pc::kShiftAlt}; return true;
    case '-': k = {0, 0x82, pc::kShiftAlt}; return true;
    case '=': k = {0, 0x83, pc::kShiftAlt}; return true;
    case 0x0D: k = {0, 0x1C, pc::kShiftAlt}; return true;
    case 0x09: k = {0, 0xA5, pc::kShiftAlt}; return true;
    case 0x08:
    case 0x7F: k = {0, 0x0E, pc::kShiftAlt}; return true;
    default: break;
  }
  if (c >= 'A' && c <= 'Z') c = uint8_t(c + 32);
  uint8_t scan = ScanOfChar(c, shifted);
  if (c < 0x20 || c >= 0x7F || !scan) return false;
  k = {0, scan, uint8_t(pc::kShiftAlt | (shifted ? pc::kShiftLeft : 0))};
  return true;
}

// The CP437 byte for a Unicode character typed, 0 when the PC has none.
uint8_t Cp437OfUnicode(char32_t u) {
  for (int c = 0x80; c < 0x100; ++c)
    if (Cp437ToUnicode(uint8_t(c)) == u) return uint8_t(c);
  return 0;
}

}  // namespace

void KeyDecoder::Feed(const uint8_t* data, size_t n) { buf_.append(reinterpret_cast<const char*>(data), n); }

void KeyDecoder::Emit(uint8_t ascii, uint8_t scan, uint8_t shift) { keys_.push_back(BiosKey{ascii, scan, shift}); }

bool KeyDecoder::Next(BiosKey& key) {
  while (taken_ >= keys_.size() && !buf_.empty()) {
    if (!DecodeOne(false)) break;
  }
  if (taken_ >= keys_.size()) {
    keys_.clear();
    taken_ = 0;
    return false;
  }
  key = keys_[taken_++];
  return true;
}

void KeyDecoder::Flush() {
  while (!buf_.empty()) DecodeOne(true);
}

// Decodes the key at the front of the buffer. False when more bytes are needed.
bool KeyDecoder::DecodeOne(bool flushing) {
  const auto* b = reinterpret_cast<const uint8_t*>(buf_.data());
  size_t n = buf_.size();
  BiosKey k;
  auto consume = [&](size_t len) { buf_.erase(0, len); };

  if (b[0] != kEsc) {
    if (b[0] < 0x80) {
      if (PlainKey(b[0], k)) keys_.push_back(k);
      consume(1);
      return true;
    }
    // UTF-8 from the terminal: back to the PC's character set.
    size_t len = (b[0] & 0xE0) == 0xC0 ? 2 : (b[0] & 0xF0) == 0xE0 ? 3 : (b[0] & 0xF8) == 0xF0 ? 4 : 1;
    if (n < len && !flushing) return false;
    if (len == 1 || n < len) {
      consume(1);
      return true;
    }
    char32_t u = b[0] & (0x7F >> len);
    for (size_t i = 1; i < len; ++i) u = (u << 6) | (b[i] & 0x3F);
    if (uint8_t c = Cp437OfUnicode(u)) Emit(c, 0, 0);
    consume(len);
    return true;
  }

  if (n == 1) {
    if (!flushing) return false;
    Emit(kEsc, 0x01, 0);
    consume(1);
    return true;
  }
  uint8_t second = b[1];
  if (second == kEsc) {
    Emit(kEsc, 0x01, 0);
    consume(1);
    return true;
  }
  if (second != '[' && second != 'O') {
    if (AltKey(second, k)) keys_.push_back(k);
    consume(2);
    return true;
  }
  // A control sequence: parameters, then a final byte.
  size_t i = 2;
  if (second == '[' && n > 2 && b[2] == '[') {
    // The Linux console's F1-F5.
    if (n < 4) {
      if (!flushing) return false;
      consume(n);
      return true;
    }
    if (b[3] >= 'A' && b[3] <= 'E') keys_.push_back(FunctionKey(b[3] - 'A', 0));
    consume(4);
    return true;
  }
  while (i < n && b[i] >= 0x20 && b[i] <= 0x3F) ++i;
  if (i >= n) {
    if (!flushing && n < 32) return false;
    // ESC [ or ESC O with nothing after it was Alt+[ or Alt+O.
    if (n == 2 && AltKey(second, k)) keys_.push_back(k);
    consume(n);
    return true;
  }
  uint8_t final = b[i];
  int params[4] = {0, 0, 0, 0};
  int count = 0;
  bool any = false;
  for (size_t j = 2; j < i; ++j) {
    if (b[j] >= '0' && b[j] <= '9') {
      if (count < 4) params[count] = params[count] * 10 + (b[j] - '0');
      any = true;
    } else if (b[j] == ';') {
      ++count;
    }
  }
  if (any || count) ++count;
  consume(i + 1);
  int modifier = second == 'O' ? (count >= 1 ? params[0] : 1) : (count >= 2 ? params[1] : 1);
  uint8_t shift = ShiftOfModifier(modifier);
  switch (final) {
    case 'A': keys_.push_back(NavKey(kUp, shift)); break;
    case 'B': keys_.push_back(NavKey(kDown, shift)); break;
    case 'C': keys_.push_back(NavKey(kRight, shift)); break;
    case 'D': keys_.push_back(NavKey(kLeft, shift)); break;
    case 'H': keys_.push_back(NavKey(kHome, shift)); break;
    case 'F': keys_.push_back(NavKey(kEnd, shift)); break;
    case 'P':
    case 'Q':
    case 'R':
    case 'S': keys_.push_back(FunctionKey(final - 'P', shift)); break;
    case 'Z': Emit(0, 0x0F, pc::kShiftLeft); break;  // Shift+Tab
    case '~': {
      switch (params[0]) {
        case 1:
        case 7: keys_.push_back(NavKey(kHome, shift)); break;
        case 2: keys_.push_back(NavKey(kIns, shift)); break;
        case 3: keys_.push_back(NavKey(kDel, shift)); break;
        case 4:
        case 8: keys_.push_back(NavKey(kEnd, shift)); break;
        case 5: keys_.push_back(NavKey(kPgUp, shift)); break;
        case 6: keys_.push_back(NavKey(kPgDn, shift)); break;
        case 11:
        case 12:
        case 13:
        case 14:
        case 15: keys_.push_back(FunctionKey(params[0] - 11, shift)); break;
        case 17:
        case 18:
        case 19:
        case 20:
        case 21: keys_.push_back(FunctionKey(params[0] - 12, shift)); break;
        case 23:
        case 24: keys_.push_back(FunctionKey(params[0] - 13, shift)); break;
        default: break;
      }
      break;
    }
    default: break;  // a sequence the PC has no key for
  }
  return true;
}

// ---------------------------------------------------------------------------
// The terminal

namespace {

constexpr int64_t kRedrawIntervalMicros = 30000;
constexpr int64_t kEscapeWaitMicros = 30000;

struct Terminal {
  bool active = false;
  bool suspended = false;
  SCREEN* screen = nullptr;
  KeyDecoder decoder;
  int64_t lastDraw = -1000000;
  int64_t lastByte = 0;
  uint32_t drawnCount = 0;
  bool everDrawn = false;
  bool manyColours = false;
  bool bellPending = false;
  short pairOf[16][8] = {};
  int cursorShown = -1;
};
Terminal term;

// What the signal handlers may touch.
constexpr int kTtyFd = 0;
termios savedTermios;
volatile sig_atomic_t ttyTaken = 0;
char resetSeq[256];
size_t resetLen = 0;
volatile sig_atomic_t pendingSignal = 0;

int64_t NowMicros() { return TheRealClock().MonotonicMicros(); }

constexpr short kCursesColour[8] = {COLOR_BLACK, COLOR_BLUE,    COLOR_GREEN,  COLOR_CYAN,
                                    COLOR_RED,   COLOR_MAGENTA, COLOR_YELLOW, COLOR_WHITE};

short PairFor(int fg, int bg) {
  short& p = term.pairOf[fg][bg];
  if (p == 0) {
    int f = kCursesColour[fg & 7] + ((fg & 8) && term.manyColours ? 8 : 0);
    int got = alloc_pair(f, kCursesColour[bg]);
    p = short(got > 0 ? got : -1);
  }
  return p > 0 ? p : 0;
}

void CellLook(uint8_t a, bool mono, attr_t& at, short& pair) {
  at = A_NORMAL;
  int fg = a & 0x0F, bg = (a >> 4) & 7;
  if (mono) {
    // The monochrome adapter: reverse, underline, bright and invisible.
    bool reverse = (a & 0x70) == 0x70;
    if ((a & 0x77) == 0) {
      fg = 0;
      bg = 0;
    } else if (reverse) {
      fg = 0;
      bg = 7;
    } else {
      if ((a & 7) == 1) at |= A_UNDERLINE;
      fg = 7 | (a & 8);
      bg = 0;
    }
  }
  if ((fg & 8) && !term.manyColours) at |= A_BOLD;
  if (a & 0x80) at |= A_BLINK;
  pair = PairFor(fg, bg);
}

void Draw() {
  int rows = pc::VideoRows(), cols = pc::VideoCols();
  if (rows > LINES) rows = LINES;
  if (cols > COLS) cols = COLS;
  bool mono = pc::VideoMode() == 7;
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      wchar_t w[2] = {wchar_t(Cp437ToUnicode(pc::VideoChar(r, c))), 0};
      attr_t at;
      short pair;
      CellLook(pc::VideoAttr(r, c), mono, at, pair);
      cchar_t cc;
      setcchar(&cc, w, at, pair, nullptr);
      mvadd_wch(r, c, &cc);
    }
  }
  pc::VideoCursor cur = pc::GetVideoCursor();
  int shown = 0;
  if (!cur.hidden && cur.row < rows && cur.col < cols) {
    // A tall cursor shape shows as the terminal's block cursor.
    shown = (cur.endLine >= cur.startLine && cur.endLine - cur.startLine >= 3) ? 2 : 1;
    move(cur.row, cur.col);
  }
  if (shown != term.cursorShown) {
    curs_set(shown);
    term.cursorShown = shown;
  }
  if (shown) move(cur.row, cur.col);
}

void OnBell() {
  if (term.active) term.bellPending = true;
}

void ReadKeys() {
  uint8_t buf[256];
  for (;;) {
    pollfd p{kTtyFd, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0 || !(p.revents & POLLIN)) break;
    ssize_t n = read(kTtyFd, buf, sizeof buf);
    if (n <= 0) break;
    term.decoder.Feed(buf, size_t(n));
    term.lastByte = NowMicros();
    if (size_t(n) < sizeof buf) break;
  }
  if (term.decoder.Pending() && NowMicros() - term.lastByte >= kEscapeWaitMicros) term.decoder.Flush();
  BiosKey k;
  while (term.decoder.Next(k)) pc::PushKey(k.ascii, k.scan, k.shift);
}

class TerminalPump : public pc::HostPump {
 public:
  void Pump() override {
    if (!term.active || term.suspended) return;
    ReadKeys();
    if (NowMicros() - term.lastDraw >= kRedrawIntervalMicros) RefreshTerminal(false);
  }
};
TerminalPump pump;

void AppendCap(const char* name) {
  char* s = tigetstr(const_cast<char*>(name));
  if (!s || s == reinterpret_cast<char*>(-1)) return;
  size_t len = std::strlen(s);
  if (resetLen + len >= sizeof resetSeq) return;
  std::memcpy(resetSeq + resetLen, s, len);
  resetLen += len;
}

void StopAtExit() { StopTerminal(true); }

std::terminate_handler previousTerminate = nullptr;
void OnTerminate() {
  RestoreTerminalNow();
  if (previousTerminate) previousTerminate();
  std::abort();
}

void ChooseUtf8Locale() {
  std::setlocale(LC_ALL, "");
  const char* cs = nl_langinfo(CODESET);
  if (cs && (std::strcmp(cs, "UTF-8") == 0 || std::strcmp(cs, "utf8") == 0)) return;
  if (!std::setlocale(LC_CTYPE, "C.UTF-8")) std::setlocale(LC_CTYPE, "C.utf8");
}

}  // namespace

bool StartTerminal() {
  if (term.active) return true;
  if (!isatty(kTtyFd) || !isatty(1)) return false;
  if (tcgetattr(kTtyFd, &savedTermios) != 0) return false;
  ChooseUtf8Locale();
  term.screen = newterm(nullptr, stdout, stdin);
  if (!term.screen) return false;
  ttyTaken = 1;
  raw();
  noecho();
  nonl();
  keypad(stdscr, FALSE);  // the decoder reads the keys itself
  typeahead(-1);
  intrflush(stdscr, FALSE);
  if (has_colors()) {
    start_color();
    term.manyColours = COLORS >= 16;
  }
  resetLen = 0;
  AppendCap("sgr0");
  AppendCap("cnorm");
  AppendCap("rmcup");
  for (auto& row : term.pairOf)
    for (auto& p : row) p = 0;
  term.active = true;
  term.suspended = false;
  term.everDrawn = false;
  term.cursorShown = -1;
  term.decoder = KeyDecoder();
  pc::AddPump(&pump);
  ThePoller().Add(kTtyFd);
  pc::SetBellHandler(OnBell);
  static bool hooked = false;
  if (!hooked) {
    hooked = true;
    std::atexit(StopAtExit);
    previousTerminate = std::set_terminate(OnTerminate);
  }
  RefreshTerminal(true);
  return true;
}

bool TerminalActive() { return term.active; }
bool TerminalKeyPending() { return term.active && term.decoder.Pending(); }

void RefreshTerminal(bool force) {
  if (!term.active || term.suspended) return;
  uint32_t count = pc::VideoChangeCount();
  if (force || !term.everDrawn || count != term.drawnCount) {
    Draw();
    term.drawnCount = count;
    term.everDrawn = true;
    refresh();
  }
  if (term.bellPending) {
    term.bellPending = false;
    beep();
  }
  term.lastDraw = NowMicros();
}

void SuspendTerminal() {
  if (!term.active || term.suspended) return;
  RefreshTerminal(false);
  def_prog_mode();
  endwin();
  term.suspended = true;
  ttyTaken = 0;
}

void ResumeTerminal() {
  if (!term.active || !term.suspended) return;
  ttyTaken = 1;
  reset_prog_mode();
  term.suspended = false;
  term.cursorShown = -1;
  clearok(curscr, TRUE);
  RefreshTerminal(true);
}

std::string FinalScreenText() {
  static const char kAnsi[8] = {'0', '4', '2', '6', '1', '5', '3', '7'};
  int rows = pc::VideoRows(), cols = pc::VideoCols();
  auto blank = [](int r, int c) {
    uint8_t ch = pc::VideoChar(r, c);
    return (ch == ' ' || ch == 0 || ch == 0xFF) && (pc::VideoAttr(r, c) & 0x70) == 0;
  };
  int lastRow = rows - 1;
  while (lastRow >= 0) {
    bool empty = true;
    for (int c = 0; c < cols && empty; ++c) empty = blank(lastRow, c);
    if (!empty) break;
    --lastRow;
  }
  std::string out;
  for (int r = 0; r <= lastRow; ++r) {
    int end = cols;
    while (end > 0 && blank(r, end - 1)) --end;
    int current = -1;
    for (int c = 0; c < end; ++c) {
      uint8_t a = pc::VideoAttr(r, c);
      if (a != current) {
        current = a;
        out += "\x1b[0;";
        if (a & 0x80) out += "5;";
        out += (a & 8) ? '9' : '3';
        out += kAnsi[a & 7];
        out += ";4";
        out += kAnsi[(a >> 4) & 7];
        out += 'm';
      }
      out += Cp437ToUtf8(pc::VideoChar(r, c));
    }
    out += "\x1b[0m\n";
  }
  return out;
}

void StopTerminal(bool printFinalScreen) {
  if (!term.active) return;
  if (term.suspended) ResumeTerminal();
  RefreshTerminal(false);
  endwin();
  ttyTaken = 0;
  delscreen(term.screen);
  term.screen = nullptr;
  tcsetattr(kTtyFd, TCSANOW, &savedTermios);
  term.active = false;
  pc::RemovePump(&pump);
  ThePoller().Remove(kTtyFd);
  pc::SetBellHandler(nullptr);
  if (printFinalScreen) {
    std::string text = FinalScreenText();
    for (size_t done = 0; done < text.size();) {
      ssize_t n = write(1, text.data() + done, text.size() - done);
      if (n <= 0) break;
      done += size_t(n);
    }
  }
}

void RestoreTerminalNow() {
  if (!ttyTaken) return;
  ttyTaken = 0;
  if (resetLen) {
    ssize_t n = write(1, resetSeq, resetLen);
    (void)n;
  }
  ssize_t n = write(1, "\r\n", 2);
  (void)n;
  tcsetattr(kTtyFd, TCSANOW, &savedTermios);
}

namespace {

void DieOf(int sig) {
  RestoreTerminalNow();
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
}

void OnRecordedSignal(int sig) {
  // A second one means the program is not listening: end it the hard way.
  if (pendingSignal) DieOf(sig);
  pendingSignal = sig;
}

void OnFatalSignal(int sig) { DieOf(sig); }

void Catch(int sig, void (*fn)(int)) {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = fn;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
}

}  // namespace

void InstallSignalHandlers() {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) Catch(sig, OnRecordedSignal);
  for (int sig : {SIGSEGV, SIGABRT, SIGQUIT, SIGBUS, SIGFPE}) Catch(sig, OnFatalSignal);
}

int TakePendingSignal() {
  int s = pendingSignal;
  pendingSignal = 0;
  return s;
}

}  // namespace host
