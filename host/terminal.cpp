#include "host/terminal.h"

#include <langinfo.h>
#include <linux/keyboard.h>
#include <linux/tiocl.h>
#include <poll.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <exception>
#include <string>
#include <vector>

#include "host/cp437.h"
#include "host/host_clock.h"
#include "host/key_decoder.h"
#include "host/node_log.h"
#include "host/poller.h"
#include "host/screen_text.h"
#include "host/signals.h"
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
// The terminal

namespace {

constexpr int64_t kRedrawIntervalMicros = 30000;
constexpr int64_t kEscapeWaitMicros = 30000;

struct Terminal {
  bool active = false;
  bool suspended = false;
  bool hungUp = false;
  SCREEN* screen = nullptr;
  KeyDecoder decoder;
  int64_t lastDraw = -1000000;
  int64_t lastByte = 0;
  uint32_t drawnCount = 0;
  bool everDrawn = false;
  // A terminal that cannot place the cursor (TERM=dumb, an unknown type) gets no
  // picture while the program runs: keys are read, the screen is printed at the end.
  bool lineMode = false;
  bool colour = false;  // colour pairs usable; without, attributes only
  bool linuxConsole = false;
  // A terminal whose character set is not UTF-8 gets what its locale can show, its own
  // line-drawing set (ncurses' ACS) and ASCII stand-ins for the rest.
  bool utf8 = true;
  enum Way : uint8_t { kGlyph, kLineDrawing, kStandIn };
  Way way[256] = {};
  // The size of the picture last drawn and of the terminal it was drawn on.
  int drawnRows = 0, drawnCols = 0, drawnLines = 0, drawnColumns = 0;
  bool manyColours = false;
  bool bellPending = false;
  short pairOf[16][8] = {};
  int cursorShown = -1;
};
Terminal term;

constexpr int kTtyFd = 0;
termios savedTermios;
std::string resetSeq;

int64_t NowMicros() {
  return TheRealClock().MonotonicMicros();
}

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

// A colour cell on a terminal without colour: a light background shows reversed,
// a bright foreground bold, and text in its own background colour stays hidden.
attr_t ColourlessLook(int fg, int bg, bool& hidden) {
  attr_t at = A_NORMAL;
  hidden = (fg & 7) == bg && !(fg & 8);
  if (bg != 0) at |= A_REVERSE;
  if (fg & 8) at |= A_BOLD;
  return at;
}

void CellLook(uint8_t a, bool mono, attr_t& at, short& pair, bool& hidden) {
  at = A_NORMAL;
  hidden = false;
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
  if (a & 0x80) at |= A_BLINK;
  if (!term.colour) {
    at |= ColourlessLook(fg, bg, hidden);
    pair = 0;
    return;
  }
  if ((fg & 8) && !term.manyColours) at |= A_BOLD;
  pair = PairFor(fg, bg);
}

// The PC's glyphs that the terminal's line-drawing set draws, each group under the VT100
// character that stands for it in the alternate set (ncurses maps those to the terminal's).
struct LineDrawingGroup {
  char vt100;          // ACS_HLINE is 'q', ACS_VLINE 'x', ...
  const char* glyphs;  // CP437 bytes
};
constexpr LineDrawingGroup kLineDrawing[] = {
    {'q', "\xC4\xCD"},              // horizontal lines
    {'x', "\xB3\xBA"},              // vertical lines
    {'l', "\xDA\xC9\xD5\xD6"},      // upper left corners
    {'k', "\xBF\xBB\xB8\xB7"},      // upper right corners
    {'m', "\xC0\xC8\xD4\xD3"},      // lower left corners
    {'j', "\xD9\xBC\xBE\xBD"},      // lower right corners
    {'t', "\xC3\xCC\xC6\xC7"},      // tees pointing right
    {'u', "\xB4\xB9\xB5\xB6"},      // tees pointing left
    {'w', "\xC2\xCB\xD1\xD2"},      // tees pointing down
    {'v', "\xC1\xCA\xCF\xD0"},      // tees pointing up
    {'n', "\xC5\xCE\xD8\xD7"},      // crossings
    {'a', "\xB0\xB1\xB2"},          // shades
    {'0', "\xDB\xDC\xDD\xDE\xDF"},  // blocks and half blocks
    {'~', "\x07\xF9\xFA"},          // bullets
    {'`', "\x04"},                  // diamond
    {'f', "\xF8"},                  // degree
    {'g', "\xF1"},                  // plus-minus
    {'z', "\xF2"},                  // greater or equal
    {'y', "\xF3"},                  // less or equal
    {'{', "\xE3"},                  // pi
    {'}', "\x9C"},                  // pound sterling
    {'-', "\x18\x1E"},              // up arrows
    {'.', "\x19\x1F"},              // down arrows
    {'+', "\x1A\x10"},              // right arrows
    {',', "\x1B\x11"},              // left arrows
};

// The terminal's line-drawing character for a byte, 0 for none.
chtype LineDrawingOf(uint8_t c) {
  static const std::array<char, 256> kVt100Of = [] {
    std::array<char, 256> t{};
    for (const LineDrawingGroup& g : kLineDrawing)
      for (const char* p = g.glyphs; *p; ++p) t[uint8_t(*p)] = g.vt100;
    return t;
  }();
  return kVt100Of[c] ? NCURSES_ACS(kVt100Of[c]) : 0;
}

bool LocaleCanShow(char32_t u) {
  char out[MB_LEN_MAX];
  std::mbstate_t st{};
  return std::wcrtomb(out, wchar_t(u), &st) != size_t(-1);
}

// How each byte is shown, decided once for the terminal's character set.
void ChooseGlyphWays() {
  for (int c = 0; c < 256; ++c) {
    char32_t u = Cp437ToUnicode(uint8_t(c));
    if (term.utf8 || (u >= 0x20 && u < 0x7F) || (u >= 0x80 && LocaleCanShow(u)))
      term.way[c] = Terminal::kGlyph;
    else if (LineDrawingOf(uint8_t(c)))
      term.way[c] = Terminal::kLineDrawing;
    else
      term.way[c] = Terminal::kStandIn;
  }
}

void DrawCell(int row, int col, uint8_t ch, attr_t at, short pair, bool hidden) {
  if (hidden) ch = ' ';
  switch (term.way[ch]) {
    case Terminal::kLineDrawing:
      mvaddch(row, col, LineDrawingOf(ch) | at | COLOR_PAIR(pair));
      return;
    case Terminal::kStandIn:
      mvaddch(row, col, chtype(uint8_t(Cp437AsciiStandIn(ch))) | at | COLOR_PAIR(pair));
      return;
    case Terminal::kGlyph:
      break;
  }
  wchar_t w[2] = {wchar_t(Cp437ToUnicode(ch)), 0};
  cchar_t cc;
  setcchar(&cc, w, at, pair, nullptr);
  mvadd_wch(row, col, &cc);
}

// When the screen (43 or 50 rows, or wider than 80) does not fit the terminal: what
// is shown, and a line that says so rather than a garbled picture.
std::string SizeNotice(int rows, int cols, int firstRow, int shownRows, int shownCols) {
  std::string text = " Screen " + std::to_string(cols) + "x" + std::to_string(rows) +
                     ", terminal " + std::to_string(COLS) + "x" + std::to_string(LINES) + ": ";
  if (shownRows < rows)
    text += "rows " + std::to_string(firstRow + 1) + "-" + std::to_string(firstRow + shownRows) +
            " shown";
  if (shownCols < cols) {
    if (shownRows < rows) text += ", ";
    text += "columns 1-" + std::to_string(shownCols) + " shown";
  }
  text += "; enlarge the terminal to see all ";
  return text;
}

class VideoMemoryPicture : public TerminalPicture {
 public:
  int Rows() const override { return pc::VideoRows(); }
  int Cols() const override { return pc::VideoCols(); }
  ScreenCell Cell(int row, int col) const override { return VideoScreen().Cell(row, col); }
  uint8_t Char(int row, int col) const override { return pc::VideoChar(row, col); }
  uint8_t Attr(int row, int col) const override { return pc::VideoAttr(row, col); }
  uint8_t Mode() const override { return pc::VideoMode(); }
  Cursor CursorNow() const override {
    pc::VideoCursor v = pc::GetVideoCursor();
    return Cursor{v.row, v.col, v.startLine, v.endLine, v.hidden};
  }
  uint32_t ChangeCount() const override { return pc::VideoChangeCount(); }
};
VideoMemoryPicture videoPicture;
const TerminalPicture* picture = &videoPicture;
std::function<void(const BiosKey&)> keySink;
std::string notice;
bool noticeChanged = false;

void Draw() {
  const TerminalPicture& pic = *picture;
  int rows = pic.Rows(), cols = pic.Cols();
  if (rows != term.drawnRows || cols != term.drawnCols || LINES != term.drawnLines ||
      COLS != term.drawnColumns) {
    // Another mode or another terminal size: nothing of the old picture may stay.
    erase();
    term.drawnRows = rows;
    term.drawnCols = cols;
    term.drawnLines = LINES;
    term.drawnColumns = COLS;
  }
  bool fits = rows <= LINES && cols <= COLS;
  int shownRows = fits ? rows : std::min(rows, LINES - 1);
  int shownCols = std::min(cols, COLS);
  TerminalPicture::Cursor cur = pic.CursorNow();
  // Rows that do not fit: the ones around the cursor, where the program writes.
  int first = 0;
  if (!fits && cur.row >= shownRows) first = std::min(cur.row - shownRows + 1, rows - shownRows);
  bool mono = pic.Mode() == 7;
  for (int r = 0; r < shownRows; ++r) {
    for (int c = 0; c < shownCols; ++c) {
      attr_t at;
      short pair;
      bool hidden;
      CellLook(pic.Attr(first + r, c), mono, at, pair, hidden);
      DrawCell(r, c, pic.Char(first + r, c), at, pair, hidden);
    }
  }
  std::string line = !notice.empty() ? notice
                     : !fits         ? SizeNotice(rows, cols, first, shownRows, shownCols)
                                     : std::string();
  if (!line.empty() && LINES > 0) {
    line.resize(size_t(std::max(COLS, 0)), ' ');
    attrset(A_REVERSE);
    mvaddnstr(LINES - 1, 0, line.c_str(), COLS);
    attrset(A_NORMAL);
  }
  int shown = 0;
  int curRow = cur.row - first;
  if (!cur.hidden && curRow >= 0 && curRow < shownRows && cur.col < shownCols) {
    // A tall cursor shape shows as the terminal's block cursor.
    shown = (cur.endLine >= cur.startLine && cur.endLine - cur.startLine >= 3) ? 2 : 1;
  }
  if (shown != term.cursorShown) {
    curs_set(shown);
    term.cursorShown = shown;
  }
  if (shown) move(curRow, cur.col);
}

// A terminal made larger or smaller: ncurses takes the new size, the picture is drawn
// again. Asked of the tty at each refresh, so no signal handler is needed.
bool TakeNewSize() {
  winsize ws{};
  if (ioctl(1, TIOCGWINSZ, &ws) != 0 || ws.ws_row == 0 || ws.ws_col == 0) return false;
  if (ws.ws_row == LINES && ws.ws_col == COLS) return false;
  resizeterm(ws.ws_row, ws.ws_col);
  return true;
}

void OnBell() {
  if (term.active) term.bellPending = true;
}

// The Linux console's keys carry no modifiers; the console tells which are held.
uint8_t LinuxConsoleShiftState(bool& isConsole) {
  char arg = TIOCL_GETSHIFTSTATE;
  isConsole = ioctl(kTtyFd, TIOCLINUX, &arg) == 0;
  if (!isConsole) return 0;
  auto held = uint8_t(arg);
  uint8_t s = 0;
  if (held & (1 << KG_SHIFT)) s |= pc::kShiftLeft;
  if (held & (1 << KG_CTRL)) s |= pc::kShiftCtrl;
  if (held & (1 << KG_ALT)) s |= pc::kShiftAlt;
  return s;
}

// What the BIOS buffer cannot take is dropped, as a PC's keyboard drops it, so a long
// paste costs one pass over its bytes and no more memory than one read.
void PushDecodedKeys() {
  BiosKey k;
  while (term.decoder.Next(k)) {
    if (keySink)
      keySink(k);
    else
      pc::PushKey(k.ascii, k.scan, k.shift);
  }
}

// The sysop's terminal went away (its window closed, the terminal server killed): the
// door's process group may get no SIGHUP of its own, so this counts as one, and the tty
// is no longer read or waited on.
void TerminalHungUp() {
  if (term.hungUp) return;
  term.hungUp = true;
  ThePoller().Remove(kTtyFd);
  LogEvent("the local terminal hung up");
  raise(SIGHUP);
}

void ReadKeys() {
  if (term.hungUp) return;
  uint8_t buf[4096];
  for (;;) {
    pollfd p{kTtyFd, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) break;
    if (!(p.revents & POLLIN)) {
      if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) TerminalHungUp();
      break;
    }
    ssize_t n = read(kTtyFd, buf, sizeof buf);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
      TerminalHungUp();
      break;
    }
    if (n < 0) break;
    if (term.linuxConsole) term.decoder.SetHeldModifiers(LinuxConsoleShiftState(term.linuxConsole));
    term.decoder.Feed(buf, size_t(n));
    term.lastByte = NowMicros();
    PushDecodedKeys();
    if (size_t(n) < sizeof buf) break;
  }
  if (term.decoder.Pending() && NowMicros() - term.lastByte >= kEscapeWaitMicros) {
    term.decoder.Flush();
    PushDecodedKeys();
  }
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

const char* Cap(const char* name) {
  char* s = tigetstr(const_cast<char*>(name));
  return s && s != reinterpret_cast<char*>(-1) ? s : nullptr;
}

// Written raw from a signal handler, so without the padding ("$<5>") tputs would turn
// into a delay.
void AppendCap(const char* name) {
  const char* s = Cap(name);
  if (!s) return;
  for (; *s; ++s) {
    if (s[0] == '$' && s[1] == '<') {
      if (const char* end = std::strchr(s, '>')) {
        s = end;
        continue;
      }
    }
    resetSeq += *s;
  }
}

void WriteAll(const std::string& text) {
  for (size_t done = 0; done < text.size();) {
    ssize_t n = write(1, text.data() + done, text.size() - done);
    if (n <= 0) break;
    done += size_t(n);
  }
}

// Keys one by one, without echo or the tty's own signals; output as the tty does it.
void TakeTtyForKeys() {
  termios t = savedTermios;
  t.c_iflag &= tcflag_t(~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON));
  t.c_lflag &= tcflag_t(~(ECHO | ECHONL | ICANON | ISIG | IEXTEN));
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  tcsetattr(kTtyFd, TCSANOW, &t);
}

// Whether terminfo describes the type, looked up as ncurses looks it up; asking
// ncurses itself about a type it lacks leaves its half-made screen behind.
bool TerminfoHas(const char* type) {
  if (!type || !*type || std::strchr(type, '/') || type[0] == '.') return false;
  std::vector<std::string> dirs;
  if (const char* t = std::getenv("TERMINFO")) dirs.push_back(t);
  if (const char* home = std::getenv("HOME")) dirs.push_back(std::string(home) + "/.terminfo");
  if (const char* list = std::getenv("TERMINFO_DIRS")) {
    std::string all(list);
    for (size_t at = 0; at <= all.size();) {
      size_t colon = all.find(':', at);
      if (colon == std::string::npos) colon = all.size();
      if (colon > at) dirs.push_back(all.substr(at, colon - at));
      at = colon + 1;
    }
  }
  for (const char* d :
       {"/etc/terminfo", "/lib/terminfo", "/usr/share/terminfo", "/usr/lib/terminfo"})
    dirs.push_back(d);
  char hex[3];
  std::snprintf(hex, sizeof hex, "%02x", unsigned(uint8_t(type[0])));
  for (const std::string& d : dirs) {
    for (const std::string& sub : {std::string(1, type[0]), std::string(hex)}) {
      if (access((d + "/" + sub + "/" + type).c_str(), R_OK) == 0) return true;
    }
  }
  return false;
}

bool StartCurses() {
  if (!TerminfoHas(std::getenv("TERM"))) return false;
  term.screen = newterm(nullptr, stdout, stdin);
  if (!term.screen) return false;
  if (!Cap("cup")) {
    endwin();
    delscreen(term.screen);
    term.screen = nullptr;
    return false;
  }
  SetTerminalRestore(kTtyFd, savedTermios, nullptr, 0);
  SetTerminalTaken(true);
  raw();
  noecho();
  nonl();
  keypad(stdscr, FALSE);  // the decoder reads the keys itself
  typeahead(-1);
  intrflush(stdscr, FALSE);
  // Serial consoles and old terminals have no colour: pairs exist only after start_color.
  term.colour = has_colors() && start_color() == OK && COLORS >= 8 && COLOR_PAIRS > 1;
  term.manyColours = term.colour && COLORS >= 16;
  resetSeq.clear();
  AppendCap("sgr0");
  AppendCap("cnorm");
  AppendCap("rmcup");
  SetTerminalRestore(kTtyFd, savedTermios, resetSeq.data(), resetSeq.size());
  for (auto& row : term.pairOf)
    for (auto& p : row) p = 0;
  return true;
}

void StartLineMode() {
  term.lineMode = true;
  term.colour = term.manyColours = false;
  SetTerminalRestore(kTtyFd, savedTermios, nullptr, 0);
  SetTerminalTaken(true);
  TakeTtyForKeys();
  const char* type = std::getenv("TERM");
  std::string why = TerminfoHas(type) ? " cannot place the cursor" : " is unknown here";
  WriteAll(std::string("TERM=") + (type ? type : "") + why +
           ": the screen is shown when the program ends.\r\n");
}

void StopAtExit() {
  StopTerminal(true);
}

std::terminate_handler previousTerminate = nullptr;
void OnTerminate() {
  RestoreTerminalNow();
  if (previousTerminate) previousTerminate();
  std::abort();
}

// The user's locale says what the terminal shows; it is not forced to UTF-8.
void TakeUserLocale() {
  std::setlocale(LC_ALL, "");
  const char* cs = nl_langinfo(CODESET);
  term.utf8 = cs && (strcasecmp(cs, "UTF-8") == 0 || strcasecmp(cs, "utf8") == 0);
}

// A byte the keyboard of a non-UTF-8 terminal sends, as a character of its locale.
char32_t LocaleCharOfByte(uint8_t b) {
  wchar_t w = 0;
  std::mbstate_t st{};
  char c = char(b);
  return std::mbrtowc(&w, &c, 1, &st) == 1 ? char32_t(w) : 0;
}

// The last picture printed in the locale's own characters, stand-ins for the rest.
void WriteLocaleGlyph(char32_t glyph, std::string& out) {
  char buf[MB_LEN_MAX];
  std::mbstate_t st{};
  size_t n = std::wcrtomb(buf, wchar_t(glyph), &st);
  if (n != size_t(-1)) {
    out.append(buf, n);
    return;
  }
  int c = Cp437OfUnicode(glyph);
  out += c < 0 ? '?' : Cp437AsciiStandIn(uint8_t(c));
}

}  // namespace

bool StartTerminal() {
  if (term.active) return true;
  if (!isatty(kTtyFd) || !isatty(1)) return false;
  if (tcgetattr(kTtyFd, &savedTermios) != 0) return false;
  TakeUserLocale();
  term.lineMode = false;
  if (StartCurses())
    ChooseGlyphWays();
  else
    StartLineMode();
  term.active = true;
  term.suspended = false;
  term.everDrawn = false;
  term.cursorShown = -1;
  term.decoder = KeyDecoder();
  if (!term.utf8) term.decoder.SetEightBitCharset(LocaleCharOfByte);
  term.drawnRows = term.drawnCols = term.drawnLines = term.drawnColumns = 0;
  LinuxConsoleShiftState(term.linuxConsole);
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

const TerminalPicture& VideoPicture() {
  return videoPicture;
}

void SetTerminalPicture(const TerminalPicture* p) {
  picture = p ? p : &videoPicture;
  term.everDrawn = false;
}

void SetTerminalKeySink(std::function<void(const BiosKey&)> sink) {
  keySink = std::move(sink);
}

void SetTerminalNotice(const std::string& text) {
  if (text == notice) return;
  notice = text;
  noticeChanged = true;
}

void PumpTerminal() {
  if (term.active && !term.suspended) ReadKeys();
}

void RingTerminalBell() {
  OnBell();
}

int TerminalInputFd() {
  return kTtyFd;
}

bool TerminalActive() {
  return term.active;
}
bool TerminalKeyPending() {
  return term.active && term.decoder.Pending();
}

void RefreshTerminal(bool force) {
  if (!term.active || term.suspended) return;
  if (term.lineMode) {
    if (term.bellPending) WriteAll("\a");
    term.bellPending = false;
    term.lastDraw = NowMicros();
    return;
  }
  uint32_t count = picture->ChangeCount();
  if (TakeNewSize() || noticeChanged) force = true;
  noticeChanged = false;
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
  if (term.lineMode) {
    tcsetattr(kTtyFd, TCSANOW, &savedTermios);
  } else {
    def_prog_mode();
    endwin();
  }
  term.suspended = true;
  SetTerminalTaken(false);
}

void ResumeTerminal() {
  if (!term.active || !term.suspended) return;
  SetTerminalTaken(true);
  term.suspended = false;
  if (term.lineMode) {
    TakeTtyForKeys();
    return;
  }
  reset_prog_mode();
  term.cursorShown = -1;
  clearok(curscr, TRUE);
  RefreshTerminal(true);
}

std::string FinalScreenText() {
  ScreenTextOptions o;
  o.form = term.colour || !term.active ? ScreenForm::kColoured : ScreenForm::kLines;
  if (term.active && !term.utf8) o.glyphs = WriteLocaleGlyph;
  return ScreenText(*picture, o);
}

void StopTerminal(bool printFinalScreen) {
  if (!term.active) return;
  if (term.suspended) ResumeTerminal();
  RefreshTerminal(false);
  std::string text = printFinalScreen ? FinalScreenText() : std::string();
  if (term.screen) {
    endwin();
    delscreen(term.screen);
    term.screen = nullptr;
  }
  SetTerminalTaken(false);
  tcsetattr(kTtyFd, TCSANOW, &savedTermios);
  term.active = false;
  pc::RemovePump(&pump);
  ThePoller().Remove(kTtyFd);
  pc::SetBellHandler(nullptr);
  WriteAll(text);
}

}  // namespace host
