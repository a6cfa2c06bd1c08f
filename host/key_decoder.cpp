#include "host/key_decoder.h"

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

// xterm's modifier parameter: 1 + Shift 1 + Alt 2 + Ctrl 4 (+ Meta 8, taken as Alt).
uint8_t ShiftOfModifier(int m) {
  int bits = m > 1 ? m - 1 : 0;
  uint8_t s = 0;
  if (bits & 1) s |= pc::kShiftLeft;
  if (bits & 10) s |= pc::kShiftAlt;
  if (bits & 4) s |= pc::kShiftCtrl;
  return s;
}

BiosKey NavKey(Nav n, uint8_t shift) {
  uint8_t scan = (shift & pc::kShiftAlt)    ? kNavAlt[n]
                 : (shift & pc::kShiftCtrl) ? kNavCtrl[n]
                                            : kNavPlain[n];
  return BiosKey{0, scan, shift};
}

// F1..F12 as index 0..11.
BiosKey FunctionKey(int i, uint8_t shift) {
  uint8_t scan;
  if (i < 10) {
    uint8_t base = (shift & pc::kShiftAlt)    ? 0x68
                   : (shift & pc::kShiftCtrl) ? 0x5E
                   : (shift & pc::kShiftLeft) ? 0x54
                                              : 0x3B;
    scan = uint8_t(base + i);
  } else {
    uint8_t base = (shift & pc::kShiftAlt)    ? 0x8B
                   : (shift & pc::kShiftCtrl) ? 0x89
                   : (shift & pc::kShiftLeft) ? 0x87
                                              : 0x85;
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
      k = {0x0A, 0x1C, pc::kShiftCtrl};
      return true;
    case 0x00:
      k = {0x00, 0x03, pc::kShiftCtrl};
      return true;
    case 0x1C:
      k = {0x1C, 0x2B, pc::kShiftCtrl};
      return true;
    case 0x1D:
      k = {0x1D, 0x1B, pc::kShiftCtrl};
      return true;
    case 0x1E:
      k = {0x1E, 0x07, pc::kShiftCtrl};
      return true;
    case 0x1F:
      k = {0x1F, 0x0C, pc::kShiftCtrl};
      return true;
    default:
      break;
  }
  if (c >= 0x01 && c <= 0x1A) {
    k = {c, ScanOfChar(uint8_t('a' + c - 1), shifted), pc::kShiftCtrl};
    return true;
  }
  if (c >= 0x20 && c < 0x7F) {
    uint8_t scan = ScanOfChar(c, shifted);
    k = {c, scan, uint8_t(shifted ? pc::kShiftLeft : 0)};
    return true;
  }
  return false;
}

// A character typed with Alt: the BIOS gives no character, only the key's code.
bool AltKey(uint8_t c, BiosKey& k) {
  bool shifted = false;
  if (c >= '1' && c <= '9') {
    k = {0, uint8_t(0x78 + (c - '1')), pc::kShiftAlt};
    return true;
  }
  switch (c) {
    case '0':
      k = {0, 0x81, pc::kShiftAlt};
      return true;
    case '-':
      k = {0, 0x82, pc::kShiftAlt};
      return true;
    case '=':
      k = {0, 0x83, pc::kShiftAlt};
      return true;
    case 0x0D:
      k = {0, 0x1C, pc::kShiftAlt};
      return true;
    case 0x09:
      k = {0, 0xA5, pc::kShiftAlt};
      return true;
    case 0x08:
    case 0x7F:
      k = {0, 0x0E, pc::kShiftAlt};
      return true;
    default:
      break;
  }
  if (c >= 'A' && c <= 'Z') c = uint8_t(c + 32);
  uint8_t scan = ScanOfChar(c, shifted);
  if (c < 0x20 || c >= 0x7F || !scan) return false;
  k = {0, scan, uint8_t(pc::kShiftAlt | (shifted ? pc::kShiftLeft : 0))};
  return true;
}

}  // namespace

void KeyDecoder::Feed(const uint8_t* data, size_t n) {
  buf_.append(reinterpret_cast<const char*>(data), n);
}

void KeyDecoder::Emit(uint8_t ascii, uint8_t scan, uint8_t shift) {
  keys_.push_back(BiosKey{ascii, scan, shift});
}

bool KeyDecoder::Next(BiosKey& key) {
  while (taken_ >= keys_.size() && !buf_.empty()) {
    if (!DecodeOne(false)) break;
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
  while (!buf_.empty()) DecodeOne(true);
}

// Decodes the key at the front of the buffer. False when more bytes are needed.
bool KeyDecoder::DecodeOne(bool flushing) {
  const auto* b = reinterpret_cast<const uint8_t*>(buf_.data());
  size_t n = buf_.size();
  BiosKey k;
  auto consume = [&](size_t len) { buf_.erase(0, len); };

  if (b[0] != kEsc) {
    if (b[0] < 0x80) {
      if (PlainKey(b[0], k)) keys_.push_back(k);
      consume(1);
      return true;
    }
    // UTF-8 from the terminal: back to the PC's character set.
    size_t len = (b[0] & 0xE0) == 0xC0   ? 2
                 : (b[0] & 0xF0) == 0xE0 ? 3
                 : (b[0] & 0xF8) == 0xF0 ? 4
                                         : 1;
    if (n < len && !flushing) return false;
    if (len == 1 || n < len) {
      consume(1);
      return true;
    }
    char32_t u = b[0] & (0x7F >> len);
    for (size_t i = 1; i < len; ++i) u = (u << 6) | (b[i] & 0x3F);
    // Only the PC's upper half: a typed glyph of a control code is no control key.
    if (int c = Cp437OfUnicode(u); c >= 0x80) Emit(uint8_t(c), 0, 0);
    consume(len);
    return true;
  }

  if (n == 1) {
    if (!flushing) return false;
    Emit(kEsc, 0x01, 0);
    consume(1);
    return true;
  }
  uint8_t second = b[1];
  if (second == kEsc) {
    Emit(kEsc, 0x01, 0);
    consume(1);
    return true;
  }
  if (second != '[' && second != 'O') {
    if (AltKey(second, k)) keys_.push_back(k);
    consume(2);
    return true;
  }
  // A control sequence: parameters, then a final byte.
  size_t i = 2;
  if (second == '[' && n > 2 && b[2] == '[') {
    // The Linux console's F1-F5.
    if (n < 4) {
      if (!flushing) return false;
      consume(n);
      return true;
    }
    if (b[3] >= 'A' && b[3] <= 'E') keys_.push_back(FunctionKey(b[3] - 'A', 0));
    consume(4);
    return true;
  }
  while (i < n && b[i] >= 0x20 && b[i] <= 0x3F) ++i;
  if (i >= n) {
    if (!flushing && n < 32) return false;
    // ESC [ or ESC O with nothing after it was Alt+[ or Alt+O.
    if (n == 2 && AltKey(second, k)) keys_.push_back(k);
    consume(n);
    return true;
  }
  uint8_t final = b[i];
  int params[4] = {0, 0, 0, 0};
  int count = 0;
  bool any = false;
  for (size_t j = 2; j < i; ++j) {
    if (b[j] >= '0' && b[j] <= '9') {
      if (count < 4) params[count] = params[count] * 10 + (b[j] - '0');
      any = true;
    } else if (b[j] == ';') {
      ++count;
    }
  }
  if (any || count) ++count;
  consume(i + 1);
  int modifier = second == 'O' ? (count >= 1 ? params[0] : 1) : (count >= 2 ? params[1] : 1);
  uint8_t shift = ShiftOfModifier(modifier);
  switch (final) {
    case 'A':
      keys_.push_back(NavKey(kUp, shift));
      break;
    case 'B':
      keys_.push_back(NavKey(kDown, shift));
      break;
    case 'C':
      keys_.push_back(NavKey(kRight, shift));
      break;
    case 'D':
      keys_.push_back(NavKey(kLeft, shift));
      break;
    case 'H':
      keys_.push_back(NavKey(kHome, shift));
      break;
    case 'F':
      keys_.push_back(NavKey(kEnd, shift));
      break;
    case 'P':
    case 'Q':
    case 'R':
    case 'S':
      keys_.push_back(FunctionKey(final - 'P', shift));
      break;
    case 'Z':
      Emit(0, 0x0F, pc::kShiftLeft);
      break;  // Shift+Tab
    case '~': {
      switch (params[0]) {
        case 1:
        case 7:
          keys_.push_back(NavKey(kHome, shift));
          break;
        case 2:
          keys_.push_back(NavKey(kIns, shift));
          break;
        case 3:
          keys_.push_back(NavKey(kDel, shift));
          break;
        case 4:
        case 8:
          keys_.push_back(NavKey(kEnd, shift));
          break;
        case 5:
          keys_.push_back(NavKey(kPgUp, shift));
          break;
        case 6:
          keys_.push_back(NavKey(kPgDn, shift));
          break;
        case 11:
        case 12:
        case 13:
        case 14:
        case 15:
          keys_.push_back(FunctionKey(params[0] - 11, shift));
          break;
        case 17:
        case 18:
        case 19:
        case 20:
        case 21:
          keys_.push_back(FunctionKey(params[0] - 12, shift));
          break;
        case 23:
        case 24:
          keys_.push_back(FunctionKey(params[0] - 13, shift));
          break;
        default:
          break;
      }
      break;
    }
    default:
      break;  // a sequence the PC has no key for
  }
  return true;
}

}  // namespace host
