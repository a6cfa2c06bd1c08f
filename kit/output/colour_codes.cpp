/*
 * Turns pipe and @X colour codes inside a text into ANSI sequences, in place. Both kinds go
 * through one scanning template, which is given a test for the code's length and a function for
 * its replacement; pipe codes compute theirs, @X codes look theirs up in a table built once at
 * start-up. With ANSI off the codes are still recognised but replaced by nothing. The four board
 * colours live in bbsConfig and are read at each use, so a change counts from the next translated
 * code on.
 */
#include "kit/output/colour_codes.h"

#include <array>
#include <string>

#include "kit/bbsfiles/bbs_files.h"
#include "kit/bbsfiles/records.h"
#include "kit/session/door_session.h"

namespace velkan {

// Red and blue, and with them yellow and cyan, swap places: colour 1 gives 4 and colour 4 gives 1,
// 3 gives 6 and 6 gives 3.
const char ansiColourDigits[9] = "04261537";

namespace {

constexpr uint8_t kEsc = 0x1B;

rt::CountedString Esc(const char* rest) {
  rt::CountedString s;
  s.Append(kEsc);
  s += rt::CountedString(rest);
  return s;
}

uint8_t D(int colour) {
  return uint8_t(ansiColourDigits[colour & 7]);
}

// ESC "[" + head + d(colour) + tail
rt::CountedString Sgr(const char* head, int colour, const char* tail) {
  rt::CountedString s = Esc("[");
  s += rt::CountedString(head);
  s.Append(D(colour));
  s += rt::CountedString(tail);
  return s;
}

const char kHex[] = "0123456789ABCDEF";

// Fills exactly 149 rows: 16 for each first digit 0..8, then 90 and 91..94. add does not check n,
// so a new row needs AtXColourRows raised with it.
std::array<AtXColourRow, AtXColourRows> BuildAtXTable() {
  std::array<AtXColourRow, AtXColourRows> rows{};
  size_t n = 0;
  const std::string esc = "\x1b[";
  auto d = [](int colour) { return std::string(1, char(D(colour))); };
  auto add = [&](int y, int x, const std::string& s, uint8_t bbs = 0) {
    AtXColourRow& r = rows[n++];
    r.key[0] = kHex[y];
    r.key[1] = kHex[x];
    r.key[2] = 0;
    r.bbsColour = bbs;
    r.replacement = rt::CountedString(std::string_view(s));
  };
  for (int x = 0; x < 8; ++x) add(0, x, esc + "0m" + esc + "0;3" + d(x) + "m");
  for (int x = 8; x < 16; ++x) add(0, x, esc + "0m" + esc + "1;3" + d(x - 8) + "m");
  for (int y = 1; y <= 7; ++y) {
    for (int x = 0; x < 8; ++x) add(y, x, esc + "0;3" + d(x) + ";4" + d(y) + "m");
    // Key 1E: foreground 14 - 8 = 6 gives digit 3, background 1 gives digit 4, so the row holds
    // ESC[1;33;44m.
    for (int x = 8; x < 15; ++x) add(y, x, esc + "1;3" + d(x - 8) + ";4" + d(y) + "m");
    add(y, 15, esc + "0;1;4" + d(y) + "m");
  }
  for (int x = 0; x < 8; ++x) add(8, x, esc + "0;3" + d(x) + "m" + esc + "5m");
  add(8, 8, esc + "1;30m" + esc + "5m");
  for (int x = 9; x < 16; ++x) add(8, x, esc + "0;3" + d(x - 8) + "m" + esc + "5m");
  add(9, 0, esc + "00m");
  // No text is stored for these; the number makes the lookup read the board's colour as it is at
  // that moment.
  for (int k = 1; k <= 4; ++k) add(9, k, std::string(), uint8_t(k));
  return rows;
}

}  // namespace

const std::array<AtXColourRow, AtXColourRows> AtXColourTable = BuildAtXTable();

namespace {

bool IsDigit(uint8_t c) {
  return c >= '0' && c <= '9';
}
bool IsHexDigit(uint8_t c) {
  return IsDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f');
}

// Both passes share one shape: find the marker, test for a code after it, replace it.
// isCode looks at the text from the marker on and returns the code's length, 0 if none.
// A replacement that does not fit in what is left of 255 is left out with the rest of
// the text, so the text is cut between characters, never inside a sequence. True when
// it was cut.
template <class IsCode, class Replacement>
bool TranslateCodes(rt::CountedString& text, uint8_t marker, IsCode isCode,
                    Replacement replacement) {
  rt::CountedString result;
  int pos = 0;  // 0-based start of what is left of the text
  bool cut = false;
  while (pos < text.len) {
    int at = pos;
    while (at < text.len && text[at] != marker) ++at;
    if (at >= text.len) break;
    int length = isCode(text.data + at, text.len - at);
    if (length > 0) {
      result.Append(text.data + pos, size_t(at - pos));
      rt::CountedString r = replacement(text.data + at);
      if (result.len + r.len > 255) {
        cut = true;
        pos = text.len;
        break;
      }
      result += r;
      pos = at + length;
    } else {
      // No code here: the marker is copied as text and the search resumes after it, so the loop
      // moves on, and in "||04" the second bar is still found as a code.
      result.Append(text.data + pos, size_t(at - pos + 1));
      pos = at + 1;
    }
  }
  // After a cut in the loop nothing is left over, so this can only catch plain text at the end
  // that does not fit.
  if (result.len + (text.len - pos) > 255) cut = true;
  result.Append(text.data + pos, size_t(text.len - pos));
  text = result;
  return cut;
}

}  // namespace

bool LookUpAtXColour(const char key[2], rt::CountedString& replacement) {
  for (const AtXColourRow& row : AtXColourTable) {
    if (row.key[0] == key[0] && row.key[1] == key[1]) {
      replacement = row.bbsColour ? BbsColourString(row.bbsColour) : row.replacement;
      return true;
    }
  }
  return false;
}

namespace {
StringField<10>* BbsColourField(int n) {
  switch (n) {
    case 1:
      return &bbsConfig.bbsColour1;
    case 2:
      return &bbsConfig.bbsColour2;
    case 3:
      return &bbsConfig.bbsColour3;
    case 4:
      return &bbsConfig.bbsColour4;
    default:
      return nullptr;
  }
}
}  // namespace

rt::CountedString BbsColourString(int n) {
  StringField<10>* field = BbsColourField(n);
  return field ? FieldText(*field) : rt::CountedString();
}

void SetBbsColourString(int n, const rt::CountedString& s) {
  // Cut to the ten characters the field holds; an n outside 1..4 changes nothing.
  if (StringField<10>* field = BbsColourField(n)) SetFieldText(*field, rt::Copy(s, 1, 10));
}

void SetBbsColourStrings(const rt::CountedString& c1, const rt::CountedString& c2,
                         const rt::CountedString& c3, const rt::CountedString& c4) {
  SetBbsColourString(1, c1);
  SetBbsColourString(2, c2);
  SetBbsColourString(3, c3);
  SetBbsColourString(4, c4);
}

void ResetBbsColourStrings() {
  // The longest results, for 9 and 15, are ESC[0;1;34m and ESC[0;1;37m: nine characters, within
  // the field's ten.
  const uint8_t defaults[4] = {7, 9, 15, 1};
  for (int n = 1; n <= 4; ++n) SetBbsColourString(n, AnsiForegroundCode(defaults[n - 1]) + "m");
}

// Example: 140 is 128 + 12, so "5;" comes first, then "1;" as 12 is above 7, and 12 - 8 = 4 gives
// digit 1: ESC[5;1;31.
rt::CountedString AnsiForegroundCode(uint8_t colour) {
  rt::CountedString s = Esc("[");
  int c = colour;
  if (c >= 128) {
    s += rt::CountedString("5;");
    c -= 128;
  } else {
    s += rt::CountedString("0;");
  }
  if (c > 7) {
    s += rt::CountedString("1;");
    c -= 8;
  }
  s.Append(uint8_t('3'));
  s.Append(D(c));
  return s;
}

rt::CountedString AnsiBackgroundCode(uint8_t colour) {
  return Sgr("4", colour, "");
}

int PipeCodeLength(const uint8_t* p, int left) {
  // left is tested first so that no byte past the text is read. |00 to |59 count as codes, while
  // |60 stays text.
  return (left >= 3 && p[0] == '|' && p[1] >= '0' && p[1] <= '5' && IsDigit(p[2])) ? 3 : 0;
}

int AtXCodeLength(const uint8_t* p, int left) {
  return (left >= 4 && p[0] == '@' && (p[1] == 'X' || p[1] == 'x') && IsDigit(p[2]) &&
          IsHexDigit(p[3]))
             ? 4
             : 0;
}

bool TranslatePipeCodes(rt::CountedString& text) {
  auto replacement = [](const uint8_t* p) -> rt::CountedString {
    if (!session.ansiEnabled) return {};
    int n = (p[1] - '0') * 10 + (p[2] - '0');
    if (n <= 15) return AnsiForegroundCode(uint8_t(n)) + "m";
    if (n >= 20 && n <= 35) return AnsiForegroundCode(uint8_t(n - 20 + 128)) + "m";
    if (n >= 40 && n <= 47) return AnsiBackgroundCode(uint8_t(n - 40)) + "m";
    if (n >= 51 && n <= 54) return BbsColourString(n - 50);
    // Numbers in the gaps, such as 17 or 38, are codes all the same and vanish from the text.
    return {};
  };
  return TranslateCodes(text, '|', PipeCodeLength, replacement);
}

bool TranslateAtXCodes(rt::CountedString& text) {
  auto replacement = [](const uint8_t* p) -> rt::CountedString {
    if (!session.ansiEnabled) return {};
    const char key[2] = {char(p[2]), char(p[3])};
    rt::CountedString r;
    if (LookUpAtXColour(key, r)) return r;
    // A key with no row, such as 95, leaves nothing in place of the code.
    return {};
  };
  return TranslateCodes(text, '@', AtXCodeLength, replacement);
}

}  // namespace velkan
