/*
 * Puts a prompt out, then reads keys until one is an accepted answer; other keys are dropped
 * without an echo.
 */
#include "kit/input/prompts.h"

#include "kit/input/key_sequences.h"
#include "kit/output/kit_texts.h"
#include "kit/output/output_pipeline.h"
#include "kit/output/plain_output.h"

namespace velkan {

namespace {

uint8_t Upper(uint8_t c) {
  return c >= 'a' && c <= 'z' ? uint8_t(c - 32) : c;
}

}  // namespace

bool DoorAskYesNo(const rt::CountedString& prompt, bool defaultYes) {
  DoorWrite(prompt);
  for (;;) {
    uint8_t key = Upper(DoorGetKey());
    // Enter falls in exactly one of these two tests, as defaultYes decides.
    bool yes = key == 'Y' || (key == keyEnter && defaultYes);
    bool no = key == 'N' || (key == keyEnter && !defaultYes);
    if (!yes && !no) continue;
    DoorWriteVerbatim(KitText(yes ? KitTextId::kYes : KitTextId::kNo));
    DoorNewLine();
    return yes;
  }
}

uint8_t DoorHotKeyMenu(const rt::CountedString& prompt, const rt::CountedString& keys) {
  DoorWrite(prompt);
  for (;;) {
    uint8_t key = Upper(DoorGetKey());
    // keys must hold at least one character, or nothing here ends the outer loop.
    for (int i = 0; i < keys.Length(); ++i) {
      if (Upper(keys[i]) != key) continue;
      // A CR is not echoed, since DoorNewLine already moves the line.
      if (key != keyEnter) DoorWriteVerbatim(rt::CountedString(char(key)));
      DoorNewLine();
      return key;
    }
  }
}

}  // namespace velkan
