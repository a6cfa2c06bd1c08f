// Questions the caller answers with one key: yes or no, and a menu of hot keys.
#pragma once
#include <cstdint>

#include "rt/counted_string.h"

namespace velkan {

// Writes the prompt (with its codes) and waits for Y or N, either case; Enter takes
// defaultYes. The answer's word follows the prompt, then a new line.
bool DoorAskYesNo(const rt::CountedString& prompt, bool defaultYes);
// Writes the prompt and waits for one of keys (letters in either case; Enter only if
// keys holds CR); the key, upper-cased, follows the prompt and a new line, and is the
// result.
uint8_t DoorHotKeyMenu(const rt::CountedString& prompt, const rt::CountedString& keys);

}  // namespace velkan
