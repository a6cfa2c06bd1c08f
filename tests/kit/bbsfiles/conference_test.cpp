/*
 * Checks how LookUpConference turns a conference number into the record kept in conferenceRecord
 * and the directory kept in session.messageBaseDir. The fixture writes CONFER.CFG into the
 * temporary BBS folder, and the tests look at those two globals after a lookup, often with the
 * count of open attempts. Later tests take away the message base, the file or the record, to pin
 * what survives from an earlier lookup and what falls back to NODIR.
 */
#include "kit/bbsfiles/conference.h"

#include <gtest/gtest.h>

#include <string>

#include "kit/session/door_session.h"
#include "rt/exit.h"
#include "tests/kit/bbsfiles/bbs_folder.h"
#include "tests/support/case_names.h"

namespace velkan {
namespace {

ConferenceRecord Conference(const std::string& name, const std::string& dir, uint8_t flag) {
  ConferenceRecord c{};
  SetFieldText(c.conferenceName, rt::CountedString(name));
  SetFieldText(c.conferenceDir, rt::CountedString(dir));
  c.messageBaseFlag = flag;
  return c;
}

class ConferenceTest : public BbsFolderTest {
 protected:
  // Record i is named "CONF<i>", with a message base in C:\MSG<i>\.
  void WriteConferences(int count) {
    std::string file;
    for (int i = 0; i < count; ++i) {
      std::string n = std::to_string(i);
      file += Bytes(Conference("CONF" + n, "C:\\MSG" + n + "\\", 1));
    }
    WriteHostFile("CONFER.CFG", file);
  }
  std::string Name() const { return FieldText(conferenceRecord.conferenceName).Std(); }
  std::string BaseDir() const { return session.messageBaseDir.Std(); }

  void SetUp() override {
    BbsFolderTest::SetUp();
    // Set after the base SetUp, which replaces the whole session and would wipe it.
    session.bbsDirectory = FolderDirectory();
  }
};
using testsupport::PrintTo;

struct Pick {
  uint8_t conference;
  const char* name;
};
void PrintTo(const Pick& p, std::ostream* os) {
  *os << "conference " << int(p.conference);
}

class ConferenceRecordPick : public ConferenceTest, public ::testing::WithParamInterface<Pick> {};

TEST_P(ConferenceRecordPick, ReadsTheConferencesRecord) {
  WriteConferences(200);
  LookUpConference(GetParam().conference);
  EXPECT_EQ(Name(), GetParam().name);
  EXPECT_EQ(BaseDir(), "C:\\MSG" + Name().substr(4) + "\\MSGBASE\\");
  EXPECT_EQ(session.openAttempts, 1);
}

// Conference n sits in record n - 1: 17 gives CONF16 and 200 gives CONF199. Zero shares record 0
// with conference 1.
INSTANTIATE_TEST_SUITE_P(Numbers, ConferenceRecordPick,
                         ::testing::Values(Pick{0, "CONF0"}, Pick{1, "CONF0"}, Pick{2, "CONF1"},
                                           Pick{17, "CONF16"}, Pick{200, "CONF199"}),
                         testsupport::PrintedName{});

TEST_F(ConferenceTest, AboveTwoHundredNothingIsReadOrChanged) {
  WriteConferences(3);
  LookUpConference(2);
  LookUpConference(201);
  EXPECT_EQ(Name(), "CONF1");
  EXPECT_EQ(BaseDir(), "C:\\MSG1\\MSGBASE\\");
  // Zeroed so that a 0 afterwards proves no open was even tried.
  session.openAttempts = 0;
  LookUpConference(255);
  EXPECT_EQ(session.openAttempts, 0);
}

// Either half missing is enough: the first record has its flag set but no directory, the second a
// directory but flag 0.
TEST_F(ConferenceTest, NoMessageBaseGivesNodir) {
  WriteHostFile("CONFER.CFG",
                Bytes(Conference("Main", "", 1)) + Bytes(Conference("Games", "C:\\GAMES\\", 0)));
  LookUpConference(1);
  EXPECT_EQ(Name(), "Main");
  EXPECT_EQ(BaseDir(), "NODIR");
  LookUpConference(2);
  EXPECT_EQ(Name(), "Games");
  EXPECT_EQ(BaseDir(), "NODIR");
}

TEST_F(ConferenceTest, MessageBaseDirectoryIsCutToSeventyNine) {
  std::string dir(75, 'D');
  WriteHostFile("CONFER.CFG", Bytes(Conference("Long", dir, 0xFF)));
  LookUpConference(0);
  EXPECT_EQ(BaseDir(), dir + "MSGB");
}

TEST_F(ConferenceTest, UnopenableFileGivesNodirAndKeepsTheLastRecord) {
  WriteConferences(2);
  LookUpConference(2);
  ASSERT_EQ(Name(), "CONF1");
  rt::FileRec other;
  HoldDenyAll(other, "CONFER.CFG", conferenceRecordSize);
  LookUpConference(1);
  EXPECT_EQ(session.openAttempts, 21);
  EXPECT_EQ(BaseDir(), "NODIR");
  EXPECT_EQ(Name(), "CONF1");
  rt::Close(other);
}

TEST_F(ConferenceTest, MissingFileBeforeAnyLookupLeavesAnEmptyName) {
  LookUpConference(1);
  EXPECT_EQ(BaseDir(), "NODIR");
  EXPECT_EQ(Name(), "");
  EXPECT_EQ(session.lastIoResult, 2);
}

// The file opens, but conference 3 needs record 2 and only record 0 exists, so the read ends the
// program with code 100.
TEST_F(ConferenceTest, RecordMissingFromAnOpenedFileIsARuntimeError) {
  WriteConferences(1);
  rt::ExitProc = nullptr;
  int code = rt::RunProgram([] { LookUpConference(3); });
  EXPECT_EQ(code, 100);
}

}  // namespace
}  // namespace velkan
