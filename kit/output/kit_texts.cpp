/*
 * Keeps a default and an optional replacement for each text, indexed by KitTextId, and hands out
 * whichever the flag selects.
 */
#include "kit/output/kit_texts.h"

#include "kit/console/sysop_keys.h"
#include "kit/session/key_input.h"

namespace velkan {

namespace {

constexpr int kCount = int(KitTextId::kCount);

// In the order of KitTextId, since the id is the index; a new text needs the same place in both.
const char* const kDefaults[kCount] = {
    "Yes",
    "No",
    "Another program is using the file, please wait...",
    inactivityWarningText,
    " sec.",
    twoMinuteWarningText,
    timeExpiredText,
    "More [Y/n] >",
    shellLeaveText,
    shellBackText,
};

rt::CountedString replaced[kCount];
bool isReplaced[kCount] = {};

}  // namespace

rt::CountedString KitText(KitTextId id) {
  int i = int(id);
  if (i < 0 || i >= kCount) return rt::CountedString();
  return isReplaced[i] ? replaced[i] : rt::CountedString(kDefaults[i]);
}

void SetKitText(KitTextId id, const rt::CountedString& text) {
  int i = int(id);
  if (i < 0 || i >= kCount) return;
  replaced[i] = text;
  isReplaced[i] = true;
}

void ResetKitTexts() {
  // The old replacements stay in their slots but are not read while the flag is false.
  for (bool& r : isReplaced) r = false;
}

}  // namespace velkan
