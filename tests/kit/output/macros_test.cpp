/*
 * Checks how ExpandMacros replaces @NAME@ tokens in a text with values from the session, the drop
 * file record and the BBS configuration. The fixture fills those shared globals, and a test
 * changes just the fields it needs before calling Expand. Some tokens read BBS.DAT or CONFER.CFG
 * instead, so their tests write these files into the folder that SetUp makes the BBS directory.
 * Other tests pin down where a pass stops and how long its result may grow.
 */
#include "kit/output/macros.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstring>

#include "kit/bbsfiles/bbs_files.h"
#include "kit/bbsfiles/conference.h"
#include "tests/kit/session/session_fixture.h"
#include "tests/support/case_names.h"

namespace velkan {
namespace {

class MacroTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    session.bbsDirectory = FolderDirectory();
    SetFieldText(dropFile.userName, "Ann Caller");
    SetFieldText(dropFile.userLocation, "Springfield");
    SetFieldText(dropFile.phoneNumber, "555-0100");
    SetFieldText(dropFile.lastCallTime, "12:34");
    SetFieldText(dropFile.lastCallDate, "01-01-95");
    SetFieldText(bbsConfig.boardName, "The Board");
    SetFieldText(bbsConfig.sysopName, "Sam Sysop");
    SetFieldText(bbsConfig.bbsLocation, "Shelbyville");
    dropFile.securityLevel = 300;
    dropFile.lastConference = 4;
    dropFile.messagesPosted = 7;
    // The largest 16-bit value must come out unsigned, not as -1; the negative numbers below must
    // keep their sign.
    dropFile.messagesReceived = 65535;
    dropFile.uploadCount = 11;
    dropFile.downloadCount = 12;
    dropFile.transferRatio = 3;
    dropFile.ratioType = 2;
    dropFile.timePerDay = 90;
    dropFile.topUploadCps = 1500;
    dropFile.topDownloadCps = 1600;
    dropFile.downloadBytesPerDay = -5;
    dropFile.uploadBytes = 2500000;
    dropFile.downloadBytes = 123;
    dropFile.callCount = 42;
    dropFile.timeLeftMinutes = -3;
    dropFile.nodeNumberField = 2;
    dropFile.connectBaud = 14400;
    SetFieldText(bbsConfig.computerTypeNames[1], "Amiga");
    dropFile.computerType = 1;
  }

  std::string Expand(const std::string& in) {
    rt::CountedString t(in);
    ExpandMacros(t);
    return t.Std();
  }

  // Builds a 139-byte file, zero but for the two counts: the total as four bytes at offset 0 and
  // today's as two bytes at offset 17, both in the machine's byte order.
  void WriteBbsDat(int32_t total, uint16_t today) {
    std::string bytes(139, '\0');
    std::memcpy(&bytes[0], &total, 4);
    std::memcpy(&bytes[17], &today, 2);
    WriteHostFile("BBS.DAT", bytes);
  }
};

struct MacroCase {
  const char* in;
  const char* out;
};
void PrintTo(const MacroCase& c, std::ostream* os) {
  *os << c.in;
}

class MacroTableTest : public MacroTest, public ::testing::WithParamInterface<MacroCase> {};

TEST_P(MacroTableTest, Expands) {
  EXPECT_EQ(Expand(GetParam().in), GetParam().out);
}

// A pass runs left to right and ends at the first @ that opens no known token: in "3 @ 5 each,
// @USERNAME@" the lone @ keeps the name from being replaced, while a token before @X0F still is.
// MOREON and MOREOFF leave no text. A second @CLREOL@ stays as written, although another token
// straight after the first one is expanded.
INSTANTIATE_TEST_SUITE_P(
    Tokens, MacroTableTest,
    ::testing::Values(MacroCase{"Hi @USERNAME@!", "Hi Ann Caller!"},
                      MacroCase{"Hi @username@!", "Hi Ann Caller!"},
                      MacroCase{"@LOCATION@", "Springfield"}, MacroCase{"@BOARDNAME@", "The Board"},
                      MacroCase{"@SYSOP@", "Sam Sysop"}, MacroCase{"@BBSLOCATION@", "Shelbyville"},
                      MacroCase{"@KITVERSION@", "2.67"}, MacroCase{"@SECLEVELS@", "300"},
                      MacroCase{"@PHONENR@", "555-0100"}, MacroCase{"@LASTTIME@", "12:34"},
                      MacroCase{"@LASTDATE@", "01-01-95"}, MacroCase{"@LASTCONF@", "4"},
                      MacroCase{"@MPOSTED@", "7"}, MacroCase{"@MRECIVED@", "65535"},
                      MacroCase{"@UPS@", "11"}, MacroCase{"@DOWNS@", "12"},
                      MacroCase{"@RATIO@", "3"}, MacroCase{"@RATIOTYPE@", "bytes only"},
                      MacroCase{"@COMPUTERTYPE@", "Amiga"}, MacroCase{"@TIMEDAY@", "90"},
                      MacroCase{"@TOPUPCPS@", "1500"}, MacroCase{"@TOPDOWNCPS@", "1600"},
                      MacroCase{"@DOWNBDAY@", "-5"}, MacroCase{"@UPK@", "2500000"},
                      MacroCase{"@DOWNK@", "123"}, MacroCase{"@CALLS@", "42"},
                      MacroCase{"@TIMELEFT@", "-3"}, MacroCase{"@DATE@", "Mon 1995-01-02"},
                      MacroCase{"@TIME@", "9:05:07"}, MacroCase{"@NODENR@", "2"},
                      MacroCase{"@BAUD@", "Local"}, MacroCase{"a@MOREON@b@MOREOFF@c", "abc"},
                      MacroCase{"@USERNAME@ is here", "Ann Caller is here"},
                      // Where the pass stops.
                      MacroCase{"@X0FHello @USERNAME@", "@X0FHello @USERNAME@"},
                      MacroCase{"Hello @USERNAME@ @X0F", "Hello Ann Caller @X0F"},
                      MacroCase{"3 @ 5 each, @USERNAME@", "3 @ 5 each, @USERNAME@"},
                      MacroCase{"@@", "@@"}, MacroCase{"lone @", "lone @"},
                      MacroCase{"@ABCDEFGHIJKLMNOPQRSTU@", "@ABCDEFGHIJKLMNOPQRSTU@"},
                      MacroCase{"@UNKNOWN@ @USERNAME@", "@UNKNOWN@ @USERNAME@"},
                      MacroCase{"x@CLREOL@y@CLREOL@", "x\x1b[0Ky@CLREOL@"},
                      MacroCase{"@CLREOL@@USERNAME@", "\x1b[0KAnn Caller"}),
    testsupport::PrintedName{});

TEST_F(MacroTest, TokenTableHasItsOrder) {
  EXPECT_STREQ(macroTokenNames[0], "USERNAME@");
  EXPECT_STREQ(macroTokenNames[30], "TOTALSCALLS@");
  EXPECT_STREQ(macroTokenNames[35], "CLS@");
}

TEST_F(MacroTest, BaudOfARemoteCall) {
  session.localMode = false;
  EXPECT_EQ(Expand("@BAUD@"), "14400");
}

TEST_F(MacroTest, ValueWithAnAtSignStopsThePass) {
  SetFieldText(dropFile.userLocation, "c/o @FOO");
  // The pass meets the @ that came in with the value, finds no token in @FOO and ends, so the
  // valid token behind it stays.
  EXPECT_EQ(Expand("@LOCATION@ @USERNAME@"), "c/o @FOO @USERNAME@");
}

TEST_F(MacroTest, NameHoldingItsOwnTokenIsShownAsItStands) {
  SetFieldText(dropFile.userName, "@USERNAME@");
  EXPECT_EQ(Expand("Hi @USERNAME@!"), "Hi @USERNAME@!");
  SetFieldText(dropFile.userName, "x@USERNAME@");
  EXPECT_EQ(Expand("Hi @USERNAME@!"), "Hi x@USERNAME@!");
  // Two values naming each other do not loop either.
  SetFieldText(dropFile.userName, "@LOCATION@");
  // Following the values into each other would turn @LOCATION@ back into @USERNAME@ and never end;
  // the pass stops after the first replacement.
  SetFieldText(dropFile.userLocation, "@USERNAME@");
  EXPECT_EQ(Expand("@USERNAME@"), "@LOCATION@");
}

TEST_F(MacroTest, ResultIsCutAt255) {
  SetFieldText(dropFile.userName, rt::CountedString(std::string(30, 'n')));
  std::string in;
  for (int i = 0; i < 20; ++i) in += "@USERNAME@";
  std::string out = Expand(in);
  // The 220 characters of input fit, but 20 names of 30 would make 600. The cut leaves eight whole
  // names, 240 characters, and 15 of the ninth.
  EXPECT_EQ(out, std::string(255, 'n'));
}

struct RatioCase {
  uint16_t type;
  const char* text;
};
void PrintTo(const RatioCase& c, std::ostream* os) {
  *os << "ratio type " << c.type;
}
class RatioTypeTest : public MacroTest, public ::testing::WithParamInterface<RatioCase> {};
TEST_P(RatioTypeTest, Names) {
  dropFile.ratioType = GetParam().type;
  EXPECT_EQ(Expand("@RATIOTYPE@"), GetParam().text);
}
// Types 0 to 3 have names of their own; 4 is the first without one and 65535 the largest the field
// can hold, and both must give a word.
INSTANTIATE_TEST_SUITE_P(Types, RatioTypeTest,
                         ::testing::Values(RatioCase{0, "files+bytes"}, RatioCase{1, "files only"},
                                           RatioCase{2, "bytes only"}, RatioCase{3, "disabled"},
                                           RatioCase{4, "unknown"}, RatioCase{65535, "unknown"}),
                         testsupport::PrintedName{});

TEST_F(MacroTest, ComputerTypeSlotsFollowTheRecordToItsEnd) {
  // The last slot that lies wholly inside the record, and the first past it.
  uint16_t last = (bbsConfigRecordSize - 1232) / 16 - 1;
  // Names lie in 16-byte slots from byte 1232, a length byte and then the characters. The division
  // drops a partial slot: with 40 bytes after 1232 there would be two whole slots, and last would
  // be 1.
  uint8_t* slot = reinterpret_cast<uint8_t*>(&bbsConfig) + 1232 + 16 * last;
  slot[0] = 3;
  std::memcpy(slot + 1, "PDP", 3);
  dropFile.computerType = last;
  EXPECT_EQ(Expand("[@COMPUTERTYPE@]"), "[PDP]");
  dropFile.computerType = uint16_t(last + 1);
  EXPECT_EQ(Expand("[@COMPUTERTYPE@]"), "[]");
  dropFile.computerType = 65535;
  EXPECT_EQ(Expand("[@COMPUTERTYPE@]"), "[]");
}

TEST_F(MacroTest, CallCountsComeFromBbsDat) {
  WriteBbsDat(123456, 17);
  EXPECT_EQ(Expand("@TOTALSCALLS@/@TODAYCALLS@"), "123456/17");
  // The file changes between two expansions, so a remembered total would still give 123456; -1
  // also shows that the total is signed.
  WriteBbsDat(-1, 0);
  EXPECT_EQ(Expand("@TOTALSCALLS@"), "-1") << "read anew every time";
}

// Read beside the BBS and every other node: another program's shared flock (a reader
// asking that the file not change) does not keep the macro out.
TEST_F(MacroTest, CallCountsAreReadBesideAnotherReader) {
  WriteBbsDat(77, 5);
  int foreign = open((folder / "BBS.DAT").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(foreign, 0);
  // flock ties a lock to the open file, not to the process, so this one would hold off an
  // exclusive lock even within the same test program.
  ASSERT_EQ(flock(foreign, LOCK_SH), 0);
  EXPECT_EQ(Expand("@TOTALSCALLS@/@TODAYCALLS@"), "77/5");
  close(foreign);
}

TEST_F(MacroTest, CallCountsWithoutBbsDatAreEmpty) {
  // A missing file yields empty values but does not end the pass, as the name after them shows.
  EXPECT_EQ(Expand("calls: @TOTALSCALLS@ today: @TODAYCALLS@ @USERNAME@"),
            "calls:  today:  Ann Caller");
}

TEST_F(MacroTest, ConferenceNameComesFromConferCfg) {
  ConferenceRecord first{}, second{};
  SetFieldText(first.conferenceName, "Main");
  SetFieldText(second.conferenceName, "Games");
  WriteHostFile("CONFER.CFG", Bytes(first) + Bytes(second));
  // Conference numbers count from 1, so 2 picks the second of the records, which lie end to end
  // with no header.
  dropFile.conferenceNumber = 2;
  EXPECT_EQ(Expand("@CONFNAME@"), "Games");
  dropFile.conferenceNumber = 1;
  EXPECT_EQ(Expand("@CONFNAME@"), "Main");
}

TEST_F(MacroTest, ClsClearsTheScreenBeforeTheTextGoesOn) {
  ConnectCaller();
  session.carrierCheck = false;
  session.ansiEnabled = true;
  // The clear goes to the caller during the expansion itself and leaves nothing in the text. With
  // ANSI off no bytes would be sent for it.
  EXPECT_EQ(Expand("@CLS@Welcome"), "Welcome");
  EXPECT_EQ(Sent(), "\x1b[2J\x1b[H");
}

}  // namespace
}  // namespace velkan
