#include "kit/input/key_sequences.h"

#include "comm/tick_timer.h"
#include "kit/session/door_session.h"

namespace velkan {

namespace {

// A key read after a caller's lone ESC, handed out by the next read.
uint8_t pendingKey = 0;
// The caller's last key was CR: an LF right after it is the same Enter.
bool afterCallerCr = false;
bool lastExtended = false;

constexpr int kLongestSequence = 16;

// The rest of a caller's sequence comes within the key wait's ESC allowance or not at all.
bool SequenceByteComing() {
  for (uint16_t waited = 0, limit = EscapeSequenceWaitMs(); !KeyWaiting(); ++waited) {
    if (waited >= limit) return false;
    DelayMs(1);
  }
  return true;
}

// After "[": parameter bytes (digits, ";"), then one final byte; "[[" is the Linux
// console's introducer for F1-F5.
bool FinalByte(const rt::CountedString& seq, uint8_t c) {
  if (seq[0] == 'O') return c < '0' || c > '9';
  if (seq.Length() == 2 && c == '[') return false;
  return c >= 0x40 && c <= 0x7E;
}

uint8_t TildeKey(int n) {
  switch (n) {
    case 1:
    case 7:
      return keyHome;
    case 2:
      return keyInsert;
    case 3:
      return keyDelete;
    case 4:
    case 8:
      return keyEnd;
    case 5:
      return keyPgUp;
    case 6:
      return keyPgDn;
    case 23:
      return keyF11;
    case 24:
      return keyF12;
    default:
      break;
  }
  if (n >= 11 && n <= 15) return uint8_t(keyF1 + n - 11);
  if (n >= 17 && n <= 21) return uint8_t(keyF6 + n - 17);
  return 0;
}

// Letters that end both "[" and "O" sequences: the key wait's cursor keys, and End and
// F1-F4 as today's terminals send them.
uint8_t LetterKey(uint8_t c) {
  if (uint8_t code = CursorSequenceKey(c)) return code;
  switch (c) {
    case 'F':
      return keyEnd;
    case 'P':
      return keyF1;
    case 'Q':
      return keyF2;
    case 'R':
      return keyF3;
    case 'S':
      return keyF4;
    default:
      return 0;
  }
}

// The keypad in application mode sends ESC "O" and a letter for what it shows.
uint8_t KeypadKey(uint8_t c) {
  if (c >= 'p' && c <= 'y') return uint8_t('0' + c - 'p');
  switch (c) {
    case 'M':
      return keyEnter;
    case 'j':
      return '*';
    case 'k':
      return '+';
    case 'l':
      return ',';
    case 'm':
      return '-';
    case 'n':
      return '.';
    case 'o':
      return '/';
    default:
      return LetterKey(c);
  }
}

uint8_t GetKey(const TickTimer* limit) {
  for (;;) {
    uint8_t key = pendingKey;
    pendingKey = 0;
    lastExtended = false;
    if (key == 0) key = WaitForKeyUntil(limit);
    if (key == 0) return 0;
    bool remote = session.lastKeyRemote;
    lastExtended = !remote && session.lastKeyExtended;
    bool lfAfterCr = remote && afterCallerCr && key == '\n';
    afterCallerCr = remote && key == '\r';
    if (lfAfterCr) continue;
    if (!remote || key != keyEscape || !SequenceByteComing()) return key;
    uint8_t next = WaitForKey();
    if (!session.lastKeyRemote || (next != '[' && next != 'O')) {
      // ESC then an ordinary key: both are the caller's, in their order.
      pendingKey = next;
      return keyEscape;
    }
    rt::CountedString seq{char(next)};
    bool whole = false;
    while (seq.Length() < kLongestSequence && SequenceByteComing()) {
      uint8_t c = WaitForKey();
      seq.Append(c);
      if (FinalByte(seq, c)) {
        whole = true;
        break;
      }
    }
    uint8_t code = whole ? SequenceKeyCode(seq) : 0;
    // An unknown or broken sequence is dropped whole, never shown as text.
    if (code != 0) {
      // The keypad's digits and signs are characters.
      lastExtended = code >= 0x80;
      return code;
    }
  }
}

}  // namespace

uint8_t SequenceKeyCode(const rt::CountedString& s) {
  if (s.Length() < 2) return 0;
  uint8_t final = s[s.Length() - 1];
  if (s[0] == 'O') return KeypadKey(final);
  if (s[0] != '[') return 0;
  if (s.Length() == 3 && s[1] == '[')
    return final >= 'A' && final <= 'E' ? uint8_t(keyF1 + final - 'A') : 0;
  // The first parameter names the key; what follows ";" is the modifiers, not kept.
  int n = 0;
  bool firstDone = false;
  for (int i = 1; i < s.Length() - 1; ++i) {
    uint8_t c = s[i];
    if (c == ';')
      firstDone = true;
    else if (c < '0' || c > '9')
      return 0;
    else if (!firstDone && n < 1000)
      n = n * 10 + (c - '0');
  }
  if (final == '~') return TildeKey(n);
  if (final == 'Z') return keyShiftTab;
  // Lower case as the key wait reads it.
  if (final >= 'a' && final <= 'd') final = uint8_t(final - 32);
  return LetterKey(final);
}

bool DoorKeyExtended() {
  return lastExtended;
}

uint8_t DoorGetKey() {
  return GetKey(nullptr);
}

uint8_t DoorGetKeyWithin(uint32_t ms) {
  TickTimer limit;
  StartTimer(limit, MsToTicks(ms));
  return GetKey(&limit);
}

}  // namespace velkan
