/*
 * Converts length-prefixed text fields to counted strings and back, limiting the length to the
 * field's room both ways.
 */
#include "kit/bbsfiles/records.h"

#include <cstring>

namespace velkan {

rt::CountedString FieldText(const uint8_t* field, int room) {
  rt::CountedString s;
  int n = field[0] > room ? room : field[0];
  s.Assign(reinterpret_cast<const char*>(field + 1), size_t(n));
  return s;
}

void SetFieldText(uint8_t* field, int room, const rt::CountedString& text) {
  int n = text.Length() > room ? room : text.Length();
  field[0] = uint8_t(n);
  // An empty text changes just the length byte.
  if (n) std::memcpy(field + 1, text.data, size_t(n));
}

}  // namespace velkan
