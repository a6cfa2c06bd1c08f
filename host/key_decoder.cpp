#include "host/key_decoder.h"

#include <algorithm>
#include <cstring>

#include "host/cp437.h"
#include "pc/keyboard.h"

namespace host {

namespace {

constexpr uint8_t kEsc = 0x1B;

// The US keyboard's scan code for a character, with whether it needs Shift.
uint8_t ScanOfChar(uint8_t c, bool& shifted) {
  static const char* const kRows[] = {"1234567890-=", "qwertyuiop[]", "asdfghjkl;'`",
                                      "\\zxcvbnm,./"};
  static const char* const kShiftedRows[] = {"!@#$%^&*()_+", "QWERTYUIOP{}", "ASDFGHJKL:\"~",
                                             "|ZXCVBNM<>?"};
  static const uint8_t kFirstScan[] = {0x02, 0x10, 0x1E, 0x2B};
  shifted = false;
  if (c == ' ') return 0x39;
  for (int r = 0; r < 4; ++r) {
    if (const char* p = std::strchr(kRows[r], c); p && c)
      return uint8_t(kFirstScan[r] + (p - kRows[r]));
    if (const char* p = std::strchr(kShiftedRows[r], c); p && c) {
      shifted = true;
      return uint8_t(kFirstScan[r] + (p - kShiftedRows[r]));
    }
  }
  return 0;
}

enum Nav { kHome, kUp, kPgUp, kLeft, kRight, kEnd, kDown, kPgDn, kIns, kDel, kNavCount };
constexpr uint8_t kNavPlain[kNavCount] = {0x47, 0x48, 0x49, 0x4B, 0x4D,
                                          0x4F, 0x50, 0x51, 0x52, 0x53};
constexpr uint8_t kNavCtrl[kNavCount] = {0x77, 0x8D, 0x84, 0x73, 0x74,
                                         0x75, 0x91, 0x76, 0x92, 0x93};
constexpr uint8_t kNavAlt[kNavCount] = {0x97, 0x98, 0x99, 0x9B, 0x9D, 0x9F, 0xA0, 0xA1, 0xA2, 0xA3};

constexpr uint8_t kShift = pc::kShiftLeft;
constexpr uint8_t kCtrl = pc::kShiftCtrl;
constexpr uint8_t kAlt = pc::kShiftAlt;

// A sequence still waiting for its final byte is given up beyond this many bytes.
constexpr size_t kLongestSequence = 4096;
constexpr uint32_t kLargestParameter = 0xFFFF;

// xterm's modifier parameter: 1 + Shift 1 + Alt 2 + Ctrl 4 (+ Meta 8, taken as Alt).
uint8_t ShiftOfModifier(uint32_t m) {
  uint32_t bits = m > 1 ? m - 1 : 0;
  uint8_t s = 0;
  if (bits & 1) s |= kShift;
  if (bits & 10) s |= kAlt;
  if (bits & 4) s |= kCtrl;
  return s;
}

BiosKey NavKey(Nav n, uint8_t shift) {
  uint8_t scan = (shift & kAlt) ? kNavAlt[n] : (shift & kCtrl) ? kNavCtrl[n] : kNavPlain[n];
  return BiosKey{0, scan, shift};
}

// F1..F12 as index 0..11.
BiosKey FunctionKey(int i, uint8_t shift) {
  uint8_t scan;
  if (i < 10) {
    uint8_t base = (shift & kAlt) ? 0x68 : (shift & kCtrl) ? 0x5E : (shift & kShift) ? 0x54 : 0x3B;
    scan = uint8_t(base + i);
  } else {
    uint8_t base = (shift & kAlt) ? 0x8B : (shift & kCtrl) ? 0x89 : (shift & kShift) ? 0x87 : 0x85;
    scan = uint8_t(base + (i - 10));
  }
  return BiosKey{0, scan, shift};
}

// One character typed without Alt.
bool PlainKey(uint8_t c, BiosKey& k) {
  bool shifted = false;
  switch (c) {
    case 0x0D:
      k = {0x0D, 0x1C, 0};
      return true;
    case 0x09:
      k = {0x09, 0x0F, 0};
      return true;
    case 0x08:
    case 0x7F:
      k = {0x08, 0x0E, 0};
      return true;
    case 0x0A:
      k = {0x0A, 0x1C, kCtrl};
      return true;
    case 0x00:
      k = {0x00, 0x03, kCtrl};
      return true;
    case 0x1B:
      k = {0x1B, 0x01, 0};
      return true;
    case 0x1C:
      k = {0x1C, 0x2B, kCtrl};
      return true;
    case 0x1D:
      k = {0x1D, 0x1B, kCtrl};
      return true;
    case 0x1E:
      k = {0x1E, 0x07, kCtrl};
      return true;
    case 0x1F:
      k = {0x1F, 0x0C, kCtrl};
      return true;
    default:
      break;
  }
  if (c >= 0x01 && c <= 0x1A) {
    k = {c, ScanOfChar(uint8_t('a' + c - 1), shifted), kCtrl};
    return true;
  }
  if (c >= 0x20 && c < 0x7F) {
    uint8_t scan = ScanOfChar(c, shifted);
    k = {c, scan, uint8_t(shifted ? kShift : 0)};
    return true;
  }
  return false;
}

// A character typed with Alt: the BIOS gives no character, only the key's code.
bool AltKey(uint8_t c, BiosKey& k) {
  bool shifted = false;
  if (c >= '1' && c <= '9') {
    k = {0, uint8_t(0x78 + (c - '1')), kAlt};
    return true;
  }
  switch (c) {
    case '0':
      k = {0, 0x81, kAlt};
      return true;
    case '-':
      k = {0, 0x82, kAlt};
      return true;
    case '=':
      k = {0, 0x83, kAlt};
      return true;
    case 0x0D:
      k = {0, 0x1C, kAlt};
      return true;
    case 0x09:
      k = {0, 0xA5, kAlt};
      return true;
    case 0x08:
    case 0x7F:
      k = {0, 0x0E, kAlt};
      return true;
    default:
      break;
  }
  bool upper = c >= 'A' && c <= 'Z';
  if (upper) c = uint8_t(c + 32);
  uint8_t scan = ScanOfChar(c, shifted);
  if (c < 0x20 || c >= 0x7F || !scan) return false;
  k = {0, scan, uint8_t(kAlt | (shifted || upper ? kShift : 0))};
  return true;
}

// The key of a CSI n~ sequence (n as xterm, VTE, rxvt and the Linux console number
// them); false for none.
bool TildeKey(uint32_t n, uint8_t mods, bool heldShift, BiosKey& k) {
  switch (n) {
    case 1:
    case 7:
      k = NavKey(kHome, mods);
      return true;
    case 2:
      k = NavKey(kIns, mods);
      return true;
    case 3:
      k = NavKey(kDel, mods);
      return true;
    case 4:
    case 8:
      k = NavKey(kEnd, mods);
      return true;
    case 5:
      k = NavKey(kPgUp, mods);
      return true;
    case 6:
      k = NavKey(kPgDn, mods);
      return true;
    default:
      break;
  }
  int f = -1;
  if (n >= 11 && n <= 15)
    f = int(n) - 11;
  else if (n >= 17 && n <= 21)
    f = int(n) - 12;
  if (f >= 0) {
    k = FunctionKey(f, mods);
    return true;
  }
  // 23 and 24 are F11 and F12, but with Shift held on the Linux console its shifted
  // bank: Shift+F1 and Shift+F2. 25 to 34 are that bank's (and rxvt's) Shift+F3..F10.
  static const uint32_t kShiftedBank[10] = {23, 24, 25, 26, 28, 29, 31, 32, 33, 34};
  if ((n == 23 || n == 24) && !heldShift) {
    k = FunctionKey(int(n) - 13, mods);
    return true;
  }
  for (int i = 0; i < 10; ++i) {
    if (kShiftedBank[i] == n) {
      k = FunctionKey(i, uint8_t(mods | kShift));
      return true;
    }
  }
  return false;
}

}  // namespace

void KeyDecoder::Feed(const uint8_t* data, size_t n) {
  Compact();
  buf_.append(reinterpret_cast<const char*>(data), n);
}

// Decoded bytes are cut off only now and then, so a long paste costs its length once.
void KeyDecoder::Compact() {
  if (pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  } else if (pos_ >= 4096 && pos_ * 2 >= buf_.size()) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
}

void KeyDecoder::Emit(uint8_t ascii, uint8_t scan, uint8_t shift) {
  keys_.push_back(BiosKey{ascii, scan, shift});
}

bool KeyDecoder::Next(BiosKey& key) {
  const auto* b = reinterpret_cast<const uint8_t*>(buf_.data());
  while (taken_ >= keys_.size() && pos_ < buf_.size()) {
    size_t used = DecodeOne(b + pos_, buf_.size() - pos_, false);
    if (!used) break;
    pos_ += used;
  }
  if (taken_ >= keys_.size()) {
    keys_.clear();
    taken_ = 0;
    return false;
  }
  key = keys_[taken_++];
  return true;
}

void KeyDecoder::Flush() {
  const auto* b = reinterpret_cast<const uint8_t*>(buf_.data());
  while (pos_ < buf_.size()) pos_ += DecodeOne(b + pos_, buf_.size() - pos_, true);
  Compact();
}

// A character key of xterm's modifyOtherKeys or the CSI u form: its Unicode code and
// the modifiers held.
void KeyDecoder::EmitCharacter(uint32_t code, uint8_t mods) {
  BiosKey k;
  if (code < 0x80) {
    auto c = uint8_t(code);
    if (mods & kAlt) {
      if (!AltKey(c, k)) return;
    } else if ((mods & kCtrl) && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) {
      if (!PlainKey(uint8_t(c & 0x1F), k)) return;
    } else if (!PlainKey(c, k)) {
      return;
    }
    k.shift |= uint8_t(mods & (kShift | kCtrl));
    keys_.push_back(k);
    return;
  }
  if (int c = Cp437OfUnicode(char32_t(code)); c >= 0x80) Emit(uint8_t(c), 0, 0);
}

size_t KeyDecoder::DecodeOne(const uint8_t* b, size_t n, bool flushing) {
  BiosKey k;
  if (b[0] != kEsc) {
    if (b[0] >= 0x80) return DecodeEightBit(b, n, flushing);
    if (PlainKey(b[0], k)) keys_.push_back(k);
    return 1;
  }
  if (n == 1) {
    if (!flushing) return 0;
    Emit(kEsc, 0x01, 0);
    return 1;
  }
  uint8_t second = b[1];
  if (second == '[' || second == 'O') return DecodeSequence(b, n, flushing);
  if (second == kEsc) {
    // Esc, then whatever follows; rxvt's ESC in front of a sequence for Alt would turn
    // Esc quickly followed by F5 into Alt+F5.
    Emit(kEsc, 0x01, 0);
    return 1;
  }
  if (second >= 0x80) {
    // Alt with a character the PC has no Alt key for: the character alone.
    Emit(kEsc, 0x01, 0);
    return 1;
  }
  if (AltKey(second, k)) keys_.push_back(k);
  return 2;
}

// b[0] is ESC, b[1] '[' (CSI) or 'O' (SS3).
size_t KeyDecoder::DecodeSequence(const uint8_t* b, size_t n, bool flushing) {
  if (n == 2) {
    if (!flushing) return 0;
    // ESC [ or ESC O with nothing after it was Alt+[ or Alt+O.
    if (BiosKey k; AltKey(b[1], k)) keys_.push_back(k);
    return 2;
  }
  ControlSequence seq;
  size_t used = ParseSequence(b, n, flushing, seq);
  if (used && seq.isKey) KeyOfSequence(seq);
  return used;
}

// The syntax alone, as ECMA-48 (with the terminals' departures) lays it out: no key is
// chosen here.
size_t ParseSequence(const uint8_t* b, size_t n, bool flushing, ControlSequence& seq) {
  seq = ControlSequence{};
  seq.ss3 = b[1] == 'O';
  if (!seq.ss3 && b[2] == '[') {
    // The Linux console's F1-F5.
    if (n < 4) return flushing ? n : 0;
    seq.linuxConsole = true;
    seq.final = b[3];
    seq.isKey = true;
    return 4;
  }
  size_t i = 2;
  while (i < n && b[i] >= 0x30 && b[i] <= 0x3F) ++i;
  // rxvt ends its modified keys with '$', which ECMA-48 counts as an intermediate.
  bool rxvtDollar = !seq.ss3 && i < n && b[i] == '$';
  if (!rxvtDollar)
    while (i < n && b[i] >= 0x20 && b[i] <= 0x2F) ++i;
  if (i >= n) {
    if (!flushing && i < kLongestSequence) return 0;
    return i;  // cut short or endless: dropped
  }
  seq.final = b[i];
  if (!rxvtDollar && (seq.final < 0x40 || seq.final > 0x7E)) return i;  // not a sequence: dropped
  size_t used = i + 1;

  bool any = false, sub = false;
  for (size_t j = 2; j < i && b[j] <= 0x3F; ++j) {
    uint8_t c = b[j];
    if (c >= '0' && c <= '9') {
      any = true;
      if (seq.count < 4 && !sub)
        seq.params[seq.count] = std::min(seq.params[seq.count] * 10 + (c - '0'), kLargestParameter);
    } else if (c == ';') {
      ++seq.count;
      sub = false;
    } else if (c == ':') {
      sub = true;  // alternatives of the CSI u form: the key itself is enough
    } else {
      return used;  // a private marker: a terminal's report, not a key
    }
  }
  if (any || seq.count) ++seq.count;
  if (!rxvtDollar && i > 2 && b[i - 1] <= 0x2F) return used;  // intermediates: no key of ours
  seq.isKey = true;
  return used;
}

// What a sequence's final byte means, for the finals that name one key whatever its
// first parameter.
enum class FinalKind { kNav, kFunction, kKeypadEnter, kBackTab };
struct FinalKey {
  uint8_t final;
  FinalKind kind;
  int index;  // the Nav key, or the function key 0 = F1
};
constexpr FinalKey kFinalKeys[] = {
    {'A', FinalKind::kNav, kUp},       {'B', FinalKind::kNav, kDown},
    {'C', FinalKind::kNav, kRight},    {'D', FinalKind::kNav, kLeft},
    {'H', FinalKind::kNav, kHome},     {'F', FinalKind::kNav, kEnd},
    {'P', FinalKind::kFunction, 0},    {'Q', FinalKind::kFunction, 1},
    {'R', FinalKind::kFunction, 2},    {'S', FinalKind::kFunction, 3},
    {'M', FinalKind::kKeypadEnter, 0}, {'Z', FinalKind::kBackTab, 0},
};

void KeyDecoder::KeyOfSequence(const ControlSequence& seq) {
  if (seq.linuxConsole) {
    if (seq.final >= 'A' && seq.final <= 'E') keys_.push_back(FunctionKey(seq.final - 'A', held_));
    return;
  }
  const uint32_t* params = seq.params;
  uint32_t modifier = seq.ss3 ? (seq.count >= 1 ? params[0] : 1) : (seq.count >= 2 ? params[1] : 1);
  uint8_t mods = ShiftOfModifier(modifier);
  // Keys without a modifier of their own take what the terminal says is held.
  if (modifier <= 1) mods |= held_;
  uint8_t final = seq.final;
  if (final >= 'a' && final <= 'd') {
    mods |= seq.ss3 ? kCtrl : kShift;  // rxvt's Ctrl+arrows and Shift+arrows
    final = uint8_t(final - 'a' + 'A');
  }
  for (const FinalKey& f : kFinalKeys) {
    if (f.final != final) continue;
    switch (f.kind) {
      case FinalKind::kNav:
        keys_.push_back(NavKey(Nav(f.index), mods));
        break;
      case FinalKind::kFunction:
        keys_.push_back(FunctionKey(f.index, mods));
        break;
      case FinalKind::kKeypadEnter:
        if (seq.ss3) keys_.push_back(BiosKey{0x0D, 0x1C, mods});
        break;
      case FinalKind::kBackTab:
        Emit(0, 0x0F, uint8_t(mods | kShift));
        break;
    }
    return;
  }
  if (final == 'u') {
    EmitCharacter(params[0], ShiftOfModifier(seq.count >= 2 ? params[1] : 1));
    return;
  }
  if (final == '~' && params[0] == 27 && seq.count >= 3) {
    EmitCharacter(params[2], ShiftOfModifier(params[1]));  // modifyOtherKeys
    return;
  }
  if (final == '~' || final == '$' || final == '^' || final == '@') {
    // rxvt: '$' Shift, '^' Ctrl, '@' both.
    if (final == '$' || final == '@') mods |= kShift;
    if (final == '^' || final == '@') mods |= kCtrl;
    if (BiosKey k; TildeKey(params[0], mods, held_ & kShift, k)) keys_.push_back(k);
  }
  // Any other: a sequence the PC has no key for.
}

// A byte 80h-FFh: a character of the terminal's single-byte set, or UTF-8.
size_t KeyDecoder::DecodeEightBit(const uint8_t* b, size_t n, bool flushing) {
  if (eightBit_) {
    if (int c = Cp437OfUnicode(eightBit_(b[0])); c >= 0x80) Emit(uint8_t(c), 0, 0);
    return 1;
  }
  uint8_t lead = b[0];
  size_t len = lead >= 0xC2 && lead <= 0xDF   ? 2
               : lead >= 0xE0 && lead <= 0xEF ? 3
               : lead >= 0xF0 && lead <= 0xF4 ? 4
                                              : 0;
  if (len == 0) return 1;  // a stray continuation byte, or one UTF-8 never uses
  char32_t u = lead & (0x7F >> len);
  for (size_t i = 1; i < len; ++i) {
    if (i >= n) return flushing ? i : 0;
    // A character cut short: the byte that is not a continuation starts a key of its own.
    if ((b[i] & 0xC0) != 0x80) return i;
    u = (u << 6) | (b[i] & 0x3F);
  }
  // Only the PC's upper half: a typed glyph of a control code is no control key.
  if (int c = Cp437OfUnicode(u); c >= 0x80) Emit(uint8_t(c), 0, 0);
  return len;
}

}  // namespace host
