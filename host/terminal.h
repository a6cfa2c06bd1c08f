// The local console on the user's terminal: the video memory drawn with ncursesw and
// the terminal's keys (through the key decoder) pushed as BIOS keys.
#pragma once
#include <string>

namespace host {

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

}  // namespace host
