// The local console on the user's terminal: the video memory drawn with ncursesw and
// the terminal's keys (through the key decoder) pushed as BIOS keys.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "host/key_decoder.h"
#include "host/screen_text.h"

namespace host {

// What the terminal draws: a text screen of CP437 cells with its mode and cursor. The
// local console draws the video memory; the sysop's tool a node's screen it receives.
class TerminalPicture : public ScreenSource {
 public:
  virtual uint8_t Char(int row, int col) const = 0;
  virtual uint8_t Attr(int row, int col) const = 0;
  virtual uint8_t Mode() const = 0;  // 07h: the monochrome adapter's attributes
  struct Cursor {
    int row = 0, col = 0;
    uint8_t startLine = 6, endLine = 7;
    bool hidden = false;
  };
  virtual Cursor CursorNow() const = 0;
  // Grows whenever the picture changed.
  virtual uint32_t ChangeCount() const = 0;
};
// The video memory, the local console's picture.
const TerminalPicture& VideoPicture();

// Draw this picture instead of the video memory (null: the video memory again).
void SetTerminalPicture(const TerminalPicture* picture);
// Where the decoded keys go instead of the BIOS keyboard (empty: the keyboard again).
void SetTerminalKeySink(std::function<void(const BiosKey&)> sink);
// A line shown over the last row (empty: none), such as how to detach.
void SetTerminalNotice(const std::string& text);
// Reads the terminal's keys and hands them on: for a program without the machine's pumps.
void PumpTerminal();
// Rings the terminal's bell at the next refresh.
void RingTerminalBell();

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

// The descriptor the terminal's keys are read from, for a program's own poll.
int TerminalInputFd();

// The final picture as text with SGR colours, trailing blank rows left out.
std::string FinalScreenText();

}  // namespace host
