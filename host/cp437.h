// The PC's character set shown on a Unicode terminal.
#pragma once
#include <cstdint>
#include <string>

namespace host {

// The glyph the PC shows for a byte; control codes are the glyphs the PC draws for
// them (00h a blank), never control characters.
char32_t Cp437ToUnicode(uint8_t c);
std::string Cp437ToUtf8(uint8_t c);
std::string Cp437ToUtf8(const std::string& text);
// The byte whose glyph is u, -1 when the PC has none; a glyph of a printable byte
// (20h-FFh) wins over the same glyph of a control code.
int Cp437OfUnicode(char32_t u);
// A plain ASCII character that stands for the byte's glyph on a terminal that has no
// way to show it (an accented letter's base letter, "+" for a box corner).
char Cp437AsciiStandIn(uint8_t c);
// Appends any Unicode character as UTF-8.
void AppendUtf8(char32_t c, std::string& out);

}  // namespace host
