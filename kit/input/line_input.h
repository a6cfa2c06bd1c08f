// A line typed by the caller (or the sysop at the local keyboard), edited as it is typed:
// Backspace, Delete, Left, Right, Home, End and Ctrl+U, within a length, from a set of
// allowed characters, optionally shown masked. It reads through DoorGetKey, so keys
// typed ahead are kept and every check of the key wait runs between them.
#pragma once
#include <cstdint>

#include "comm/port_services.h"
#include "rt/counted_string.h"

namespace velkan {

struct LineInput {
  uint8_t maxLength = 255;
  // The characters taken; an empty set takes every printable one (20h..FEh but 7Fh).
  CharSet allowed{};
  // Shown for each character instead of itself (a password's "*"); 0 shows the text.
  uint8_t mask = 0;
  // The text the line starts with, the cursor at its end.
  rt::CountedString initial;
};

// Reads until Enter, which moves to a new line; returns the text.
rt::CountedString DoorReadLine(const LineInput& input);
// The same with only a length: any printable character, shown as typed.
rt::CountedString DoorReadLine(uint8_t maxLength);

}  // namespace velkan
