// Small operations the serial layer and its neighbours share: heap blocks that fail
// softly, a range test, the last port error for outside callers, hex and upper case.
#pragma once
#include <cstdint>

#include "pc/memory.h"
#include "rt/counted_string.h"

namespace velkan {

// True with p set when size bytes could be had; false with p nil otherwise.
bool GetMemChecked(pc::FarPtr& p, uint16_t size);
// Returns the block and sets p to nil; a nil p does nothing.
void FreeMemChecked(pc::FarPtr& p, uint16_t size);
// The heap manager's error function: retry (2) for size 0, give nil (1) otherwise.
int HeapErrorHook(uint16_t size);
// low <= value <= high, unsigned.
bool InRange(uint16_t value, uint16_t low, uint16_t high);
uint16_t GetLastPortError();
void SetLastPortError(uint16_t code);
// Four upper-case hex digits, high byte first.
rt::CountedString HexWord(uint16_t value);
// Only a..z change.
rt::CountedString UpperString(const rt::CountedString& text);

// Start-up: installs HeapErrorHook for the whole program.
void InitCommUtils();

}  // namespace velkan
