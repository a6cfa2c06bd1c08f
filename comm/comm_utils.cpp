/*
 * Carries the heap, error code and text helpers of the serial layer. Once InitCommUtils has
 * installed the heap hook, a failed request yields nil, which GetMemChecked turns into false for
 * its caller to handle.
 */
#include "comm/comm_utils.h"

#include "comm/port_error.h"
#include "rt/heap.h"

namespace velkan {

namespace {
constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr int kHeapRetry = 2;
constexpr int kHeapGiveNil = 1;
}  // namespace

bool GetMemChecked(pc::FarPtr& p, uint16_t size) {
  p = rt::GetMem(size);
  return !p.IsNil();
}

void FreeMemChecked(pc::FarPtr& p, uint16_t size) {
  if (p.IsNil()) return;
  rt::FreeMem(p, size);
  // Clearing the caller's pointer makes a second call harmless.
  p = pc::kNil;
}

int HeapErrorHook(uint16_t size) {
  return size == 0 ? kHeapRetry : kHeapGiveNil;
}

bool InRange(uint16_t value, uint16_t low, uint16_t high) {
  return low <= value && value <= high;
}

uint16_t GetLastPortError() {
  return LastPortError;
}
void SetLastPortError(uint16_t code) {
  LastPortError = code;
}

rt::CountedString HexWord(uint16_t value) {
  rt::CountedString s;
  // The highest four bits come first and leading zeros stay: 0x3F8 gives 03F8.
  for (int shift = 12; shift >= 0; shift -= 4)
    s.Append(uint8_t(kHexDigits[(value >> shift) & 0xF]));
  return s;
}

rt::CountedString UpperString(const rt::CountedString& text) {
  rt::CountedString s = text;
  for (int i = 0; i < s.len; ++i)
    if (s[i] >= 'a' && s[i] <= 'z') s[i] = uint8_t(s[i] - 'a' + 'A');
  return s;
}

void InitCommUtils() {
  rt::HeapError = HeapErrorHook;
}

}  // namespace velkan
