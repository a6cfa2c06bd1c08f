// The kit's words to the caller, each replaceable by the door (a translation); the
// defaults are the kit's own.
#pragma once
#include <cstdint>

#include "rt/counted_string.h"

namespace velkan {

enum class KitTextId : uint8_t {
  kYes,  // a yes/no prompt's answer
  kNo,
  kFileBusy,           // while a locked file waits for another program
  kInactivityWarning,  // followed by the seconds left and kSeconds
  kSeconds,
  kTwoMinuteWarning,
  kTimeExpired,
  kMorePrompt,  // a display file's More prompt
  kShellLeave,  // to the caller when the sysop shells to DOS
  kShellBack,   // and when the sysop is back
  kCount,
};

// The text in use: the door's replacement, else the default.
rt::CountedString KitText(KitTextId id);
// Replaces one text; an empty text is kept as empty (not the default).
void SetKitText(KitTextId id, const rt::CountedString& text);
// Every text back to its default.
void ResetKitTexts();

}  // namespace velkan
