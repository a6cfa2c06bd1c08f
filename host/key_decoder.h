// The user's terminal's key bytes turned into BIOS keys with their shift state.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace host {

// A control sequence as a terminal sent it (ESC [ or ESC O, parameters, a final byte),
// before any meaning is given to it.
struct ControlSequence {
  bool ss3 = false;           // ESC O rather than ESC [
  bool linuxConsole = false;  // ESC [ [ and a letter: the Linux console's F1-F5
  uint32_t params[4] = {};    // the first four parameters; an empty one is 0
  size_t count = 0;           // how many parameters were given
  uint8_t final = 0;
  bool isKey = false;  // false: cut short, a report (a private marker) or with intermediates
};

// Parses the sequence at b (b[0] ESC, b[1] '[' or 'O', n >= 3); the bytes it takes, 0
// when more are needed (with flushing, what has come is taken as it stands).
size_t ParseSequence(const uint8_t* b, size_t n, bool flushing, ControlSequence& seq);

// A key as the keyboard BIOS holds it.
struct BiosKey {
  uint8_t ascii = 0;
  uint8_t scan = 0;
  uint8_t shift = 0;  // 0040:0017h bits
  bool operator==(const BiosKey&) const = default;
};

// Turns the terminal's byte stream into BIOS keys. Bytes are fed as they come; an ESC
// with nothing after it becomes the Esc key once Flush is called (after a short quiet
// time), since only time tells it from the start of a sequence.
//
// What is understood: xterm's and VTE's modified keys (CSI 1;2A, CSI 2;2~, SS3 P),
// xterm's modifyOtherKeys (CSI 27;m;c~) and the CSI u form, rxvt's (CSI a, CSI 5$,
// CSI 5^, SS3 a), the Linux console's F1-F5 (CSI [A), Alt as an ESC in front, and
// UTF-8 (or, when the terminal's character set is not UTF-8, single bytes).
class KeyDecoder {
 public:
  // Single-byte characters (a non-UTF-8 terminal): the Unicode character of a byte
  // 80h-FFh, 0 for none. Null: the terminal speaks UTF-8.
  using EightBitCharset = char32_t (*)(uint8_t byte);
  void SetEightBitCharset(EightBitCharset charset) { eightBit_ = charset; }

  // Modifiers a terminal tells apart from its bytes (the Linux console's shift state,
  // read as the bytes come): added to the cursor and function keys decoded from the
  // bytes fed next, which on such a terminal carry none of their own.
  void SetHeldModifiers(uint8_t shift) { held_ = shift; }

  void Feed(const uint8_t* data, size_t n);
  // Takes the next decoded key; false when none is complete.
  bool Next(BiosKey& key);
  // Ends a pending sequence that will not be completed.
  void Flush();
  bool Pending() const { return pos_ < buf_.size(); }

 private:
  // Decodes the key at the front; the bytes it used, 0 when more are needed.
  size_t DecodeOne(const uint8_t* b, size_t n, bool flushing);
  size_t DecodeSequence(const uint8_t* b, size_t n, bool flushing);
  void KeyOfSequence(const ControlSequence& seq);
  size_t DecodeEightBit(const uint8_t* b, size_t n, bool flushing);
  void Emit(uint8_t ascii, uint8_t scan, uint8_t shift);
  void EmitCharacter(uint32_t code, uint8_t shift);
  void Compact();

  EightBitCharset eightBit_ = nullptr;
  uint8_t held_ = 0;
  std::string buf_;
  size_t pos_ = 0;  // the first byte not yet decoded
  std::vector<BiosKey> keys_;
  size_t taken_ = 0;
};

}  // namespace host
