// The local console on the user's terminal: the video memory drawn with ncursesw, the
// terminal's keys turned into BIOS keys, and the terminal put back on every way out.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace host {

// A key as the keyboard BIOS holds it.
struct BiosKey {
  uint8_t ascii = 0;
  uint8_t scan = 0;
  uint8_t shift = 0;  // 0040:0017h bits
  bool operator==(const BiosKey&) const = default;
};

// Turns the terminal's byte stream into BIOS keys. Bytes are fed as they come; an ESC
// with nothing after it becomes the Esc key once Flush is called (after a short quiet
// time), since only time tells it from the start of a sequence.
class KeyDecoder {
 public:
  void Feed(const uint8_t* data, size_t n);
  // Takes the next decoded key; false when none is complete.
  bool Next(BiosKey& key);
  // Ends a pending sequence that will not be completed.
  void Flush();
  bool Pending() const { return !buf_.empty(); }

 private:
  bool DecodeOne(bool flushing);
  void Emit(uint8_t ascii, uint8_t scan, uint8_t shift);
  std::string buf_;
  std::vector<BiosKey> keys_;
  size_t taken_ = 0;
};

// Starts the terminal on standard input and output. False when they are not a
// terminal or curses cannot start; the machine is then headless.
bool StartTerminal();
// Ends it: the terminal is put back and, when printFinalScreen, the last picture of
// the virtual screen is printed as plain text with colours so it stays readable.
void StopTerminal(bool printFinalScreen);
bool TerminalActive();
// True while the start of a key sequence waits for the rest (or for the quiet time
// that makes it a lone Esc).
bool TerminalKeyPending();

// Stands aside for a child program, and comes back with the whole screen redrawn.
void SuspendTerminal();
void ResumeTerminal();

// Draws the screen if it changed (force: in any case), then updates the terminal.
void RefreshTerminal(bool force);

// The final picture as text with SGR colours, trailing blank rows left out.
std::string FinalScreenText();

// Records SIGINT, SIGTERM and SIGHUP for the boot code to act on; SIGSEGV, SIGABRT
// and SIGQUIT, and a second of the recorded ones, put the terminal back and end the
// process as the signal would.
void InstallSignalHandlers();
// The recorded signal (and forgets it), or 0.
int TakePendingSignal();

// Puts the terminal back with async-signal-safe calls only (saved tty modes, reset
// sequences). For the signal handlers and crash paths.
void RestoreTerminalNow();

}  // namespace host
