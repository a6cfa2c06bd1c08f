// The PC-Express records the kit reads and writes back: the node's drop file, the board's
// configuration, the conference file and the statistics file. Each is one fixed-size block
// laid out as the BBS writes it; the bytes the kit has no use for sit in reserved arrays
// and travel back to the BBS untouched.
#pragma once
#include <bit>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "rt/counted_string.h"

namespace velkan {

static_assert(std::endian::native == std::endian::little,
              "the records hold little-endian numbers and are used in place");

#pragma pack(push, 1)

// A string[n] as the BBS stores it: a length byte, then room for n characters. The
// bytes behind the length mean nothing but are kept.
template <int N>
struct StringField {
  uint8_t len;
  uint8_t text[N];
};

// Counted strings the BBS leaves more room for than one text can use: read by the length
// byte, so at most 255 characters matter.
using LongStringField = StringField<255>;

struct DropFileRecord {
  StringField<30> userName;      // 0
  StringField<46> userLocation;  // 31, room 47
  StringField<15> phoneNumber;   // 78
  StringField<8> lastCallTime;   // 94
  StringField<8> lastCallDate;   // 103
  StringField<8> firstCallDate;  // 112
  LongStringField birthDate;     // 121
  uint8_t reserved377[762];
  uint16_t messagesPosted;    // 1139
  uint16_t messagesReceived;  // 1141
  uint16_t securityLevel;     // 1143
  uint16_t lastConference;    // 1145
  uint16_t callCount;         // 1147
  uint16_t uploadCount;       // 1149
  uint16_t downloadCount;     // 1151
  uint16_t transferRatio;     // 1153
  uint16_t ratioType;         // 1155: 0 files and bytes, 1 files, 2 bytes, 3 off
  uint16_t pageLength;        // 1157
  uint16_t computerType;      // 1159: index into computerTypeNames
  uint16_t timePerDay;        // 1161
  uint8_t reserved1163[2];
  int32_t downloadBytesPerDay;  // 1165
  uint8_t reserved1169[4];
  int32_t uploadBytes;    // 1173
  int32_t downloadBytes;  // 1177
  uint8_t reserved1181[3];
  uint8_t killUserFlag;  // 1184
  uint8_t reserved1185[8];
  uint8_t vipFlag;  // 1193
  uint8_t reserved1194[11];
  StringField<45> sysopComment;  // 1205
  int32_t uploadWeekBytes;       // 1251
  int32_t downloadWeekBytes;     // 1255
  uint8_t reserved1259[1];
  uint16_t topUploadCps;    // 1260
  uint16_t topDownloadCps;  // 1262
  int32_t byteCredit;       // 1264
  int16_t fileCredit;       // 1268
  uint8_t reserved1270[2];
  int32_t uploadMonthBytes;    // 1272
  int32_t downloadMonthBytes;  // 1276
  uint8_t reserved1280[5];
  uint8_t chatRequestFlag;  // 1285
  uint8_t reserved1286[20];
  uint8_t comPortNumber;     // 1306: 1 to 8
  int32_t connectBaud;       // 1307
  int32_t lockedBaud;        // 1311
  uint8_t conferenceNumber;  // 1315
  uint8_t nodeNumberField;   // 1316
  int16_t timeLeftMinutes;   // 1317
  uint8_t ansiGraphics;      // 1319
  uint8_t reserved1320[63];
  uint8_t localLogon;      // 1383
  uint8_t commDriverType;  // 1384: 3 is a FOSSIL driver
  uint8_t reserved1385[319];
};

// Slots in computerTypeNames: as many whole 16-byte slots as fit before displayFileDir.
constexpr int computerTypeSlots = 35;

struct BbsConfigRecord {
  uint8_t reserved0[501];
  StringField<30> boardName;  // 501
  LongStringField sysopName;  // 532
  uint8_t reserved788[444];
  StringField<15> computerTypeNames[computerTypeSlots];  // 1232
  uint8_t reserved1792[6];
  StringField<121> displayFileDir;  // 1798, room 122
  StringField<10> bbsColour1;       // 1920
  StringField<10> bbsColour2;       // 1931
  StringField<10> bbsColour3;       // 1942
  StringField<10> bbsColour4;       // 1953
  uint8_t reserved1964[1698];
  StringField<10> sysopChatColour;   // 3662
  StringField<10> callerChatColour;  // 3673
  uint8_t reserved3684[1369];
  uint8_t portIrq;    // 5053
  uint16_t portBase;  // 5054
  uint8_t reserved5056[215];
  LongStringField bbsLocation;  // 5271
  uint8_t reserved5527[9684];
};

struct ConferenceRecord {
  StringField<16> conferenceName;  // 0
  LongStringField conferenceDir;   // 17
  uint8_t reserved273[418];
  uint8_t messageBaseFlag;  // 691
  uint8_t reserved692[26];
};

// Record 0 of BBS.DAT as far as the door reads it; the macro pass reads 139 bytes from
// the same place, so these offsets hold for both.
struct BbsStatsRecord {
  int32_t totalCalls;  // 0
  uint8_t reserved4[13];
  uint16_t callsToday;  // 17
  uint8_t reserved19[46];
  int16_t topDownloaderCps;           // 65
  int16_t topUploaderCps;             // 67
  StringField<30> topDownloaderName;  // 69
  StringField<30> topUploaderName;    // 100
};

#pragma pack(pop)

constexpr uint16_t dropFileRecordSize = 1704;
constexpr uint16_t bbsConfigRecordSize = 15211;
constexpr uint16_t conferenceRecordSize = 718;
constexpr uint16_t bbsStatsRecordSize = 131;
// What the macro pass reads from BBS.DAT.
constexpr uint16_t bbsStatsMacroReadSize = 139;

static_assert(sizeof(DropFileRecord) == dropFileRecordSize);
static_assert(sizeof(BbsConfigRecord) == bbsConfigRecordSize);
static_assert(sizeof(ConferenceRecord) == conferenceRecordSize);
static_assert(sizeof(BbsStatsRecord) == bbsStatsRecordSize);
static_assert(std::is_trivially_copyable_v<DropFileRecord> &&
              std::is_trivially_copyable_v<BbsConfigRecord> &&
              std::is_trivially_copyable_v<ConferenceRecord> &&
              std::is_trivially_copyable_v<BbsStatsRecord>);

static_assert(offsetof(DropFileRecord, userLocation) == 31);
static_assert(offsetof(DropFileRecord, birthDate) == 121);
static_assert(offsetof(DropFileRecord, messagesPosted) == 1139);
static_assert(offsetof(DropFileRecord, securityLevel) == 1143);
static_assert(offsetof(DropFileRecord, downloadBytesPerDay) == 1165);
static_assert(offsetof(DropFileRecord, killUserFlag) == 1184);
static_assert(offsetof(DropFileRecord, vipFlag) == 1193);
static_assert(offsetof(DropFileRecord, sysopComment) == 1205);
static_assert(offsetof(DropFileRecord, topUploadCps) == 1260);
static_assert(offsetof(DropFileRecord, uploadMonthBytes) == 1272);
static_assert(offsetof(DropFileRecord, chatRequestFlag) == 1285);
static_assert(offsetof(DropFileRecord, comPortNumber) == 1306);
static_assert(offsetof(DropFileRecord, timeLeftMinutes) == 1317);
static_assert(offsetof(DropFileRecord, ansiGraphics) == 1319);
static_assert(offsetof(DropFileRecord, localLogon) == 1383);
static_assert(offsetof(DropFileRecord, commDriverType) == 1384);

static_assert(offsetof(BbsConfigRecord, boardName) == 501);
static_assert(offsetof(BbsConfigRecord, sysopName) == 532);
static_assert(offsetof(BbsConfigRecord, computerTypeNames) == 1232);
static_assert(offsetof(BbsConfigRecord, displayFileDir) == 1798);
static_assert(offsetof(BbsConfigRecord, bbsColour1) == 1920);
static_assert(offsetof(BbsConfigRecord, bbsColour4) == 1953);
static_assert(offsetof(BbsConfigRecord, sysopChatColour) == 3662);
static_assert(offsetof(BbsConfigRecord, callerChatColour) == 3673);
static_assert(offsetof(BbsConfigRecord, portIrq) == 5053);
static_assert(offsetof(BbsConfigRecord, portBase) == 5054);
static_assert(offsetof(BbsConfigRecord, bbsLocation) == 5271);

static_assert(offsetof(ConferenceRecord, conferenceDir) == 17);
static_assert(offsetof(ConferenceRecord, messageBaseFlag) == 691);

static_assert(offsetof(BbsStatsRecord, callsToday) == 17);
static_assert(offsetof(BbsStatsRecord, topDownloaderCps) == 65);
static_assert(offsetof(BbsStatsRecord, topUploaderCps) == 67);
static_assert(offsetof(BbsStatsRecord, topDownloaderName) == 69);
static_assert(offsetof(BbsStatsRecord, topUploaderName) == 100);

// The text of a string field; a length byte above the field's room counts as full.
rt::CountedString FieldText(const uint8_t* field, int room);
template <int N>
rt::CountedString FieldText(const StringField<N>& f) {
  return FieldText(&f.len, N);
}

// Stores a text, cut to the field's room; the bytes behind it stay as they were.
void SetFieldText(uint8_t* field, int room, const rt::CountedString& text);
template <int N>
void SetFieldText(StringField<N>& f, const rt::CountedString& text) {
  SetFieldText(&f.len, N, text);
}

// A flag byte: 0 is false, anything else true.
inline bool FlagSet(uint8_t flag) {
  return flag != 0;
}

}  // namespace velkan
