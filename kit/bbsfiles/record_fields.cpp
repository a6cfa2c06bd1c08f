/*
 * Describes the four BBS record types as constant tables, so that a field can be found by name and
 * its number read or written in raw record bytes. FindLayout picks a table, FindField an entry in
 * it, and the entry's offset, kind and size then steer the number functions, which take the record
 * as a plain byte pointer. Nothing here touches a file or keeps state.
 */
#include "kit/bbsfiles/record_fields.h"

#include <cstddef>

#include "kit/bbsfiles/records.h"

namespace velkan {

namespace {

// Offset and size come from the struct itself, so a moved or resized member needs no edit here,
// but the kind is given by hand and must match the member's type. A String's size includes the
// length byte: userName gives offset 0, size 31, count 1.
#define FIELD(rec, member, kind)                                                                \
  FieldInfo {                                                                                   \
#member, uint16_t(offsetof(rec, member)), FieldKind::kind, uint16_t(sizeof(rec::member)), 1 \
  }

#define D(member, kind) FIELD(DropFileRecord, member, kind)
constexpr FieldInfo dropFileFields[] = {
    D(userName, String),
    D(userLocation, String),
    D(phoneNumber, String),
    D(lastCallTime, String),
    D(lastCallDate, String),
    D(firstCallDate, String),
    D(birthDate, String),
    D(reserved377, Bytes),
    D(messagesPosted, Word),
    D(messagesReceived, Word),
    D(securityLevel, Word),
    D(lastConference, Word),
    D(callCount, Word),
    D(uploadCount, Word),
    D(downloadCount, Word),
    D(transferRatio, Word),
    D(ratioType, Word),
    D(pageLength, Word),
    D(computerType, Word),
    D(timePerDay, Word),
    D(reserved1163, Bytes),
    D(downloadBytesPerDay, Longint),
    D(reserved1169, Bytes),
    D(uploadBytes, Longint),
    D(downloadBytes, Longint),
    D(reserved1181, Bytes),
    D(killUserFlag, Flag),
    D(reserved1185, Bytes),
    D(vipFlag, Flag),
    D(reserved1194, Bytes),
    D(sysopComment, String),
    D(uploadWeekBytes, Longint),
    D(downloadWeekBytes, Longint),
    D(reserved1259, Bytes),
    D(topUploadCps, Word),
    D(topDownloadCps, Word),
    D(byteCredit, Longint),
    D(fileCredit, Integer),
    D(reserved1270, Bytes),
    D(uploadMonthBytes, Longint),
    D(downloadMonthBytes, Longint),
    D(reserved1280, Bytes),
    D(chatRequestFlag, Flag),
    D(reserved1286, Bytes),
    D(comPortNumber, Byte),
    D(connectBaud, Longint),
    D(lockedBaud, Longint),
    D(conferenceNumber, Byte),
    D(nodeNumberField, Byte),
    D(timeLeftMinutes, Integer),
    D(ansiGraphics, Flag),
    D(reserved1320, Bytes),
    D(localLogon, Flag),
    D(commDriverType, Byte),
    D(reserved1385, Bytes),
};
#undef D

#define C(member, kind) FIELD(BbsConfigRecord, member, kind)
// computerTypeNames is written out because the macro would give one slot of the whole array's
// size. Its entry has 35 slots of 16 bytes: 560 bytes from offset 1232, ending at 1792 where the
// next entry starts.
constexpr FieldInfo bbsConfigFields[] = {
    C(reserved0, Bytes),
    C(boardName, String),
    C(sysopName, String),
    C(reserved788, Bytes),
    FieldInfo{"computerTypeNames", uint16_t(offsetof(BbsConfigRecord, computerTypeNames)),
              FieldKind::String, uint16_t(sizeof(StringField<15>)), uint16_t(computerTypeSlots)},
    C(reserved1792, Bytes),
    C(displayFileDir, String),
    C(bbsColour1, String),
    C(bbsColour2, String),
    C(bbsColour3, String),
    C(bbsColour4, String),
    C(reserved1964, Bytes),
    C(sysopChatColour, String),
    C(callerChatColour, String),
    C(reserved3684, Bytes),
    C(portIrq, Byte),
    C(portBase, Word),
    C(reserved5056, Bytes),
    C(bbsLocation, String),
    C(reserved5527, Bytes),
};
#undef C

#define K(member, kind) FIELD(ConferenceRecord, member, kind)
constexpr FieldInfo conferenceFields[] = {
    K(conferenceName, String), K(conferenceDir, String), K(reserved273, Bytes),
    K(messageBaseFlag, Flag),  K(reserved692, Bytes),
};
#undef K

#define S(member, kind) FIELD(BbsStatsRecord, member, kind)
constexpr FieldInfo bbsStatsFields[] = {
    S(totalCalls, Longint),       S(reserved4, Bytes),          S(callsToday, Word),
    S(reserved19, Bytes),         S(topDownloaderCps, Integer), S(topUploaderCps, Integer),
    S(topDownloaderName, String), S(topUploaderName, String),
};
#undef S
#undef FIELD

// Takes the length from the array type, before the layout keeps a bare pointer, so an added entry
// is counted by itself.
template <size_t N>
constexpr int Count(const FieldInfo (&)[N]) {
  return int(N);
}

}  // namespace

const RecordLayout dropFileLayout{"dropfile", "DropFileRecord", dropFileRecordSize, dropFileFields,
                                  Count(dropFileFields)};
const RecordLayout bbsConfigLayout{"config", "BbsConfigRecord", bbsConfigRecordSize,
                                   bbsConfigFields, Count(bbsConfigFields)};
const RecordLayout conferenceLayout{"conference", "ConferenceRecord", conferenceRecordSize,
                                    conferenceFields, Count(conferenceFields)};
const RecordLayout bbsStatsLayout{"stats", "BbsStatsRecord", bbsStatsRecordSize, bbsStatsFields,
                                  Count(bbsStatsFields)};

const RecordLayout* const recordLayouts[4] = {&dropFileLayout, &bbsConfigLayout, &conferenceLayout,
                                              &bbsStatsLayout};

// Matches the short type name exactly, case included: "config" is found, "BbsConfigRecord" is not.
const RecordLayout* FindLayout(std::string_view typeName) {
  for (const RecordLayout* layout : recordLayouts) {
    if (typeName == layout->typeName) return layout;
  }
  return nullptr;
}

const FieldInfo* FindField(const RecordLayout& layout, std::string_view name) {
  for (int i = 0; i < layout.fieldCount; ++i) {
    if (name == layout.fields[i].name) return &layout.fields[i];
  }
  return nullptr;
}

// Neither the slot nor the record's length is checked: the caller keeps slot below field.count and
// passes a whole record.
int64_t ReadFieldNumber(const uint8_t* record, const FieldInfo& field, int slot) {
  const uint8_t* p = record + field.offset + slot * field.size;
  switch (field.kind) {
    case FieldKind::Byte:
    case FieldKind::Flag:
      return p[0];
    case FieldKind::Word:
      return uint16_t(p[0] | p[1] << 8);
    case FieldKind::Integer:
      // The signed cast gives the sign: bytes FE FF are 65534 as a Word and -2 as an Integer.
      return int16_t(uint16_t(p[0] | p[1] << 8));
    case FieldKind::Longint:
      return int32_t(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 |
                     uint32_t(p[3]) << 24);
    // Text and raw bytes give 0 just as a number field holding 0 does, so callers must look at the
    // kind.
    default:
      return 0;
  }
}

// Keeps just the low bytes that fit and reports nothing: 70000 written to a Word is stored as
// 4464. Range checks against FieldMinimum and FieldMaximum belong before the call.
void WriteFieldNumber(uint8_t* record, const FieldInfo& field, int64_t value, int slot) {
  uint8_t* p = record + field.offset + slot * field.size;
  int bytes = 0;
  switch (field.kind) {
    case FieldKind::Byte:
    case FieldKind::Flag:
      bytes = 1;
      break;
    case FieldKind::Word:
    case FieldKind::Integer:
      bytes = 2;
      break;
    case FieldKind::Longint:
      bytes = 4;
      break;
    default:
      return;
  }
  // Conversion to unsigned keeps two's complement, so -2 becomes FFFFFFFE and an Integer field
  // gets the bytes FE FF.
  uint32_t v = uint32_t(value);
  for (int i = 0; i < bytes; ++i) p[i] = uint8_t(v >> (8 * i));
}

// The unsigned kinds start at 0; String and Bytes, which hold no number, get 0 here and in
// FieldMaximum.
int64_t FieldMinimum(const FieldInfo& field) {
  switch (field.kind) {
    case FieldKind::Integer:
      return INT16_MIN;
    case FieldKind::Longint:
      return INT32_MIN;
    default:
      return 0;
  }
}

int64_t FieldMaximum(const FieldInfo& field) {
  switch (field.kind) {
    case FieldKind::Byte:
    case FieldKind::Flag:
      return UINT8_MAX;
    case FieldKind::Word:
      return UINT16_MAX;
    case FieldKind::Integer:
      return INT16_MAX;
    case FieldKind::Longint:
      return INT32_MAX;
    default:
      return 0;
  }
}

}  // namespace velkan
