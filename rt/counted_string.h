// A text of at most 255 CP437 bytes with a leading length, as the kit's texts are.
// Every operation that would make it longer cuts it at 255 without a report.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace rt {

struct CountedString {
  uint8_t len = 0;
  uint8_t data[255] = {};

  CountedString() = default;
  CountedString(const char* s) { Assign(s, std::strlen(s)); }        // NOLINT: texts read naturally
  CountedString(std::string_view s) { Assign(s.data(), s.size()); }  // NOLINT
  CountedString(char c) { Assign(&c, 1); }                           // NOLINT

  uint8_t Length() const { return len; }
  bool Empty() const { return len == 0; }
  // 0-based access.
  uint8_t operator[](int i) const { return data[i]; }
  uint8_t& operator[](int i) { return data[i]; }
  // 1-based access, as the kit's algorithms count.
  uint8_t At(int pos) const { return data[pos - 1]; }

  void Assign(const char* s, size_t n) {
    len = uint8_t(n > 255 ? 255 : n);
    if (len) std::memcpy(data, s, len);
  }
  void Clear() { len = 0; }
  void SetLength(uint8_t n) { len = n; }

  CountedString& Append(uint8_t c) {
    if (len < 255) data[len++] = c;
    return *this;
  }
  CountedString& Append(const CountedString& s) { return Append(s.data, s.len); }
  CountedString& Append(const uint8_t* p, size_t n) {
    size_t room = 255 - len;
    if (n > room) n = room;
    if (n) std::memmove(data + len, p, n);
    len = uint8_t(len + n);
    return *this;
  }
  CountedString& operator+=(const CountedString& s) { return Append(s); }
  CountedString& operator+=(char c) { return Append(uint8_t(c)); }

  std::string_view View() const {
    return std::string_view(reinterpret_cast<const char*>(data), len);
  }
  std::string Std() const { return std::string(View()); }

  bool operator==(const CountedString& o) const { return View() == o.View(); }
};

inline CountedString operator+(CountedString a, const CountedString& b) {
  return a += b;
}

// Pascal-style helpers, 1-based positions.
// Copy(s, index, count): up to count characters from position index.
CountedString Copy(const CountedString& s, int index, int count);
// Position of the first occurrence of sub in s, 0 when none.
int Pos(const CountedString& sub, const CountedString& s);
int PosChar(uint8_t c, const CountedString& s);
void Delete(CountedString& s, int index, int count);
void Insert(const CountedString& sub, CountedString& s, int index);
CountedString CharString(uint8_t c, int count);

}  // namespace rt
