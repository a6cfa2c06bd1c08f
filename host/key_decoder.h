// The user's terminal's key bytes turned into BIOS keys with their shift state.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace host {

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
class KeyDecoder {
 public:
  void Feed(const uint8_t* data, size_t n);
  // Takes the next decoded key; false when none is complete.
  bool Next(BiosKey& key);
  // Ends a pending sequence that will not be completed.
  void Flush();
  bool Pending() const { return !buf_.empty(); }

 private:
  bool DecodeOne(bool flushing);
  void Emit(uint8_t ascii, uint8_t scan, uint8_t shift);
  std::string buf_;
  std::vector<BiosKey> keys_;
  size_t taken_ = 0;
};

}  // namespace host
