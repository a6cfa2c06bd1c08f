/*
 * Edits and searches counted texts by 1-based position. Out-of-range arguments are clamped or give
 * an empty, zero or unchanged result, never an error.
 */
#include "rt/counted_string.h"

namespace rt {

CountedString Copy(const CountedString& s, int index, int count) {
  CountedString r;
  if (index < 1) index = 1;
  if (count <= 0 || index > s.len) return r;
  int n = s.len - index + 1;
  if (count < n) n = count;
  r.Append(s.data + index - 1, size_t(n));
  return r;
}

int Pos(const CountedString& sub, const CountedString& s) {
  if (sub.len == 0 || sub.len > s.len) return 0;
  auto at = s.View().find(sub.View());
  return at == std::string_view::npos ? 0 : int(at) + 1;
}

int PosChar(uint8_t c, const CountedString& s) {
  for (int i = 0; i < s.len; ++i)
    if (s.data[i] == c) return i + 1;
  return 0;
}

void Delete(CountedString& s, int index, int count) {
  if (index < 1 || index > s.len || count <= 0) return;
  // Characters from index to the end: with length 5 and index 2, n is 4, so a count of 9 becomes
  // 4.
  int n = s.len - index + 1;
  if (count > n) count = n;
  std::memmove(s.data + index - 1, s.data + index - 1 + count, size_t(s.len - (index - 1) - count));
  s.len = uint8_t(s.len - count);
}

// The result is built apart and assigned last, so sub may be s itself. Past 255 the end of s is
// lost first.
void Insert(const CountedString& sub, CountedString& s, int index) {
  if (index < 1) index = 1;
  if (index > s.len + 1) index = s.len + 1;
  CountedString r = Copy(s, 1, index - 1);
  r.Append(sub);
  r.Append(s.data + index - 1, size_t(s.len - (index - 1)));
  s = r;
}

CountedString CharString(uint8_t c, int count) {
  CountedString r;
  for (int i = 0; i < count && i < 255; ++i) r.Append(c);
  return r;
}

}  // namespace rt
