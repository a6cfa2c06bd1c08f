/*
 * Pins the byte layout of the BBS records, whose fields have to sit at fixed offsets. A table of
 * expected offsets, kinds and sizes is held against the layout tables through FindField, and
 * further tests compare the struct sizes and walk each layout in recordLayouts for gaps. The rest
 * sets fields through the structs and looks at the raw bytes, or goes the other way, to show that
 * struct, table and the accessors for text and numbers agree on one position.
 */
#include "kit/bbsfiles/records.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kit/bbsfiles/record_fields.h"
#include "tests/support/case_names.h"

namespace velkan {
namespace {
using testsupport::PrintTo;

// One expected row. It carries its layout because a name is looked up within one record. The size
// is that of a single element, so computerTypeNames has 16 although the field holds several slots.
struct Expected {
  const RecordLayout* layout;
  const char* name;
  uint16_t offset;
  FieldKind kind;
  uint16_t size;
};

using K = FieldKind;

// The BBS's own layouts, field by field.
const Expected expectedFields[] = {
    {&dropFileLayout, "userName", 0, K::String, 31},
    {&dropFileLayout, "userLocation", 31, K::String, 47},
    {&dropFileLayout, "phoneNumber", 78, K::String, 16},
    {&dropFileLayout, "lastCallTime", 94, K::String, 9},
    {&dropFileLayout, "lastCallDate", 103, K::String, 9},
    {&dropFileLayout, "firstCallDate", 112, K::String, 9},
    {&dropFileLayout, "birthDate", 121, K::String, 256},
    {&dropFileLayout, "messagesPosted", 1139, K::Word, 2},
    {&dropFileLayout, "messagesReceived", 1141, K::Word, 2},
    {&dropFileLayout, "securityLevel", 1143, K::Word, 2},
    {&dropFileLayout, "lastConference", 1145, K::Word, 2},
    {&dropFileLayout, "callCount", 1147, K::Word, 2},
    {&dropFileLayout, "uploadCount", 1149, K::Word, 2},
    {&dropFileLayout, "downloadCount", 1151, K::Word, 2},
    {&dropFileLayout, "transferRatio", 1153, K::Word, 2},
    {&dropFileLayout, "ratioType", 1155, K::Word, 2},
    {&dropFileLayout, "pageLength", 1157, K::Word, 2},
    {&dropFileLayout, "computerType", 1159, K::Word, 2},
    {&dropFileLayout, "timePerDay", 1161, K::Word, 2},
    {&dropFileLayout, "downloadBytesPerDay", 1165, K::Longint, 4},
    {&dropFileLayout, "uploadBytes", 1173, K::Longint, 4},
    {&dropFileLayout, "downloadBytes", 1177, K::Longint, 4},
    {&dropFileLayout, "killUserFlag", 1184, K::Flag, 1},
    {&dropFileLayout, "vipFlag", 1193, K::Flag, 1},
    {&dropFileLayout, "sysopComment", 1205, K::String, 46},
    {&dropFileLayout, "uploadWeekBytes", 1251, K::Longint, 4},
    {&dropFileLayout, "downloadWeekBytes", 1255, K::Longint, 4},
    {&dropFileLayout, "topUploadCps", 1260, K::Word, 2},
    {&dropFileLayout, "topDownloadCps", 1262, K::Word, 2},
    {&dropFileLayout, "byteCredit", 1264, K::Longint, 4},
    {&dropFileLayout, "fileCredit", 1268, K::Integer, 2},
    {&dropFileLayout, "uploadMonthBytes", 1272, K::Longint, 4},
    {&dropFileLayout, "downloadMonthBytes", 1276, K::Longint, 4},
    {&dropFileLayout, "chatRequestFlag", 1285, K::Flag, 1},
    {&dropFileLayout, "comPortNumber", 1306, K::Byte, 1},
    {&dropFileLayout, "connectBaud", 1307, K::Longint, 4},
    {&dropFileLayout, "lockedBaud", 1311, K::Longint, 4},
    {&dropFileLayout, "conferenceNumber", 1315, K::Byte, 1},
    {&dropFileLayout, "nodeNumberField", 1316, K::Byte, 1},
    {&dropFileLayout, "timeLeftMinutes", 1317, K::Integer, 2},
    {&dropFileLayout, "ansiGraphics", 1319, K::Flag, 1},
    {&dropFileLayout, "localLogon", 1383, K::Flag, 1},
    {&dropFileLayout, "commDriverType", 1384, K::Byte, 1},

    {&bbsConfigLayout, "boardName", 501, K::String, 31},
    {&bbsConfigLayout, "sysopName", 532, K::String, 256},
    {&bbsConfigLayout, "computerTypeNames", 1232, K::String, 16},
    {&bbsConfigLayout, "displayFileDir", 1798, K::String, 122},
    {&bbsConfigLayout, "bbsColour1", 1920, K::String, 11},
    {&bbsConfigLayout, "bbsColour2", 1931, K::String, 11},
    {&bbsConfigLayout, "bbsColour3", 1942, K::String, 11},
    {&bbsConfigLayout, "bbsColour4", 1953, K::String, 11},
    {&bbsConfigLayout, "sysopChatColour", 3662, K::String, 11},
    {&bbsConfigLayout, "callerChatColour", 3673, K::String, 11},
    {&bbsConfigLayout, "portIrq", 5053, K::Byte, 1},
    {&bbsConfigLayout, "portBase", 5054, K::Word, 2},
    {&bbsConfigLayout, "bbsLocation", 5271, K::String, 256},

    {&conferenceLayout, "conferenceName", 0, K::String, 17},
    {&conferenceLayout, "conferenceDir", 17, K::String, 256},
    {&conferenceLayout, "messageBaseFlag", 691, K::Flag, 1},

    {&bbsStatsLayout, "totalCalls", 0, K::Longint, 4},
    {&bbsStatsLayout, "callsToday", 17, K::Word, 2},
    {&bbsStatsLayout, "topDownloaderCps", 65, K::Integer, 2},
    {&bbsStatsLayout, "topUploaderCps", 67, K::Integer, 2},
    {&bbsStatsLayout, "topDownloaderName", 69, K::String, 31},
    {&bbsStatsLayout, "topUploaderName", 100, K::String, 31},
};

class FieldOffsetTest : public ::testing::TestWithParam<Expected> {};

TEST_P(FieldOffsetTest, TableHoldsTheBbsLayout) {
  const Expected& e = GetParam();
  const FieldInfo* f = FindField(*e.layout, e.name);
  // An ASSERT, since the lines below dereference f and a name missing from the table gives null.
  ASSERT_NE(f, nullptr) << e.name;
  EXPECT_EQ(f->offset, e.offset) << e.name;
  EXPECT_EQ(f->kind, e.kind) << e.name;
  EXPECT_EQ(f->size, e.size) << e.name;
}

INSTANTIATE_TEST_SUITE_P(AllRecords, FieldOffsetTest, ::testing::ValuesIn(expectedFields),
                         [](const ::testing::TestParamInfo<Expected>& info) {
                           // Puts the record's type name in front, so that equal field names in
                           // two records would still give different test names.
                           return std::string(info.param.layout->typeName) + "_" + info.param.name;
                         });

// Both sizeof and the layout's own size are compared with the literal, so neither can drift alone.
// C++ rounds a struct's size up to a multiple of its alignment, so an odd size such as 15211 is
// possible only with byte alignment.
TEST(RecordLayout, SizesAreTheBbsRecordSizes) {
  EXPECT_EQ(sizeof(DropFileRecord), 1704u);
  EXPECT_EQ(sizeof(BbsConfigRecord), 15211u);
  EXPECT_EQ(sizeof(ConferenceRecord), 718u);
  EXPECT_EQ(sizeof(BbsStatsRecord), 131u);
  EXPECT_EQ(dropFileLayout.size, 1704);
  EXPECT_EQ(bbsConfigLayout.size, 15211);
  EXPECT_EQ(conferenceLayout.size, 718);
  EXPECT_EQ(bbsStatsLayout.size, 131);
}

// Fields and reserved stretches together cover every byte once, in order, so nothing
// of a record can be lost between them.
TEST(RecordLayout, TableCoversEachRecordWithoutGapOrOverlap) {
  for (const RecordLayout* layout : recordLayouts) {
    // The first byte no field has covered yet. A field that starts above it leaves a gap, one that
    // starts below it overlaps its predecessor.
    int next = 0;
    for (int i = 0; i < layout->fieldCount; ++i) {
      const FieldInfo& f = layout->fields[i];
      EXPECT_EQ(f.offset, next) << layout->typeName << "." << f.name;
      // An array field takes size times count bytes. In the conference layout, conferenceName
      // covers 17 bytes from 0, so the next field has to start at 17, where conferenceDir does.
      next = f.offset + f.size * f.count;
    }
    // The loop compares starts only, so the end of the last field needs its own check against the
    // record size.
    EXPECT_EQ(next, layout->size) << layout->typeName;
  }
}

TEST(RecordLayout, ComputerTypeNamesAreSixteenByteSlots) {
  const FieldInfo* f = FindField(bbsConfigLayout, "computerTypeNames");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->count, computerTypeSlots);
  BbsConfigRecord config{};
  // Slot 2 starts at 1232 + 2 * 16 = 1264. Its length byte, 6, comes first and the characters
  // follow from 1265, which leaves room for 15 characters in a slot.
  SetFieldText(config.computerTypeNames[2], "IBM PC");
  const auto* bytes = reinterpret_cast<const uint8_t*>(&config);
  EXPECT_EQ(bytes[1232 + 2 * 16], 6);
  EXPECT_EQ(std::memcmp(bytes + 1232 + 2 * 16 + 1, "IBM PC", 6), 0);
}

TEST(RecordLayout, NumbersAreLittleEndianAtTheirOffsets) {
  DropFileRecord drop{};
  // In 16 bits -2 is 0xFFFE, stored low byte first as FE at 1317 and FF at 1318.
  drop.timeLeftMinutes = -2;
  drop.connectBaud = 0x00012C00;  // 76800
  const auto* bytes = reinterpret_cast<const uint8_t*>(&drop);
  EXPECT_EQ(bytes[1317], 0xFE);
  EXPECT_EQ(bytes[1318], 0xFF);
  EXPECT_EQ(bytes[1307], 0x00);
  EXPECT_EQ(bytes[1308], 0x2C);
  EXPECT_EQ(bytes[1309], 0x01);
  const FieldInfo* f = FindField(dropFileLayout, "timeLeftMinutes");
  // The number has to be read as signed: the same two bytes taken as a Word would give 65534.
  EXPECT_EQ(ReadFieldNumber(bytes, *f), -2);
  // Written through the table and read back through the struct, so both have to mean the same two
  // bytes.
  WriteFieldNumber(reinterpret_cast<uint8_t*>(&drop), *f, 300);
  EXPECT_EQ(int(drop.timeLeftMinutes), 300);
}

TEST(StringField, TextIsCutToTheRoomAndKeepsTheBytesBehind) {
  StringField<8> f;
  // Filled with x so that a byte the setter leaves alone can be told from one it clears.
  std::memset(&f, 'x', sizeof f);
  SetFieldText(f, "abc");
  EXPECT_EQ(FieldText(f), rt::CountedString("abc"));
  // Index 3 is the first byte behind "abc". Setting a shorter text changes the length and the
  // characters, not the remainder of the field.
  EXPECT_EQ(f.text[3], 'x');
  // Ten characters into a room of eight: 8 and 9 are dropped, and the length byte holds the cut
  // length, not the one asked for.
  SetFieldText(f, "0123456789");
  EXPECT_EQ(f.len, 8);
  EXPECT_EQ(FieldText(f), rt::CountedString("01234567"));
}

TEST(StringField, LengthByteBeyondTheRoomReadsAsFull) {
  StringField<4> f{};
  std::memcpy(f.text, "abcd", 4);
  // A record from disk can hold any length byte. Taken at its word, 200 would read far past the
  // four characters, so FieldText has to stop at the room.
  f.len = 200;
  EXPECT_EQ(FieldText(f), rt::CountedString("abcd"));
}

TEST(FieldRanges, FollowTheKinds) {
  // The offset plays no part in a range, so 0 will do. The last two numbers are the element size
  // and the count.
  FieldInfo word{"w", 0, FieldKind::Word, 2, 1};
  FieldInfo integer{"i", 0, FieldKind::Integer, 2, 1};
  FieldInfo longint{"l", 0, FieldKind::Longint, 4, 1};
  EXPECT_EQ(FieldMaximum(word), 65535);
  EXPECT_EQ(FieldMinimum(word), 0);
  EXPECT_EQ(FieldMinimum(integer), -32768);
  EXPECT_EQ(FieldMaximum(longint), 2147483647);
  // The LL makes the literal 64 bits wide before the minus is applied, because 2147483648 does not
  // fit a 32-bit int.
  EXPECT_EQ(FieldMinimum(longint), -2147483648LL);
}

}  // namespace
}  // namespace velkan
