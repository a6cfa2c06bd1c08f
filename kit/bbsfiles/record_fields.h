// A plain table of every BBS record's fields: name, offset, kind and size. The records
// tool reads and writes the files through it, and the tests hold it against the layouts.
// The reserved stretches are listed too, so each table covers its record byte for byte.
#pragma once
#include <cstdint>
#include <string_view>

namespace velkan {

enum class FieldKind : uint8_t {
  String,   // length byte and room for size - 1 characters
  Byte,     // unsigned 8-bit
  Word,     // unsigned 16-bit
  Integer,  // signed 16-bit
  Longint,  // signed 32-bit
  Flag,     // a byte, 0 false, anything else true
  Bytes,    // raw bytes the kit does not interpret (the reserved stretches)
};

struct FieldInfo {
  const char* name;
  uint16_t offset;
  FieldKind kind;
  uint16_t size;   // bytes of one slot
  uint16_t count;  // slots; 1 for a field that is not an array
};

struct RecordLayout {
  const char* typeName;    // as the records tool names it: "dropfile", "config", ...
  const char* recordName;  // the record type: "DropFileRecord", ...
  uint16_t size;
  const FieldInfo* fields;
  int fieldCount;
};

extern const RecordLayout dropFileLayout;
extern const RecordLayout bbsConfigLayout;
extern const RecordLayout conferenceLayout;
extern const RecordLayout bbsStatsLayout;

// The four layouts, in the order above.
extern const RecordLayout* const recordLayouts[4];

// nullptr when there is no such type or field.
const RecordLayout* FindLayout(std::string_view typeName);
const FieldInfo* FindField(const RecordLayout& layout, std::string_view name);

// Numbers of a Byte, Word, Integer, Longint or Flag field (slot counts from 0), read and
// written little-endian straight in the record's bytes.
int64_t ReadFieldNumber(const uint8_t* record, const FieldInfo& field, int slot = 0);
void WriteFieldNumber(uint8_t* record, const FieldInfo& field, int64_t value, int slot = 0);
// The values a number field can hold.
int64_t FieldMinimum(const FieldInfo& field);
int64_t FieldMaximum(const FieldInfo& field);

}  // namespace velkan
