// Output that takes no road through the code passes: text written as it stands (what a
// caller typed, stored and shown again), and the cursor moves a door places its screen
// with, which a caller without ANSI never receives.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "rt/counted_string.h"

namespace velkan {

// The text with no pipe, @X or macro code expanded. Control characters other than CR, LF,
// BS and TAB go out as ".", so stored text cannot move, recolour or clear anyone's screen.
void DoorWriteVerbatim(const rt::CountedString& text);
// The same for the door's own strings, of any length.
void DoorWriteVerbatim(const char* text);
void DoorWriteVerbatim(std::string_view text);
void DoorWriteVerbatim(const std::string& text);
// The bytes exactly as given, with the carrier watch and the local echo: for the kit's own
// echoes that steer the cursor with BS.
void DoorWriteRaw(const rt::CountedString& text);
// Column and row from 1 at the top left; nothing at all without ANSI.
void DoorGotoXY(uint8_t column, uint8_t row);
// Clears from the cursor to the end of its line; nothing at all without ANSI.
void DoorClearToEndOfLine();

}  // namespace velkan
