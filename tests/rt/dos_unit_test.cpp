/*
 * Tests the DOS unit against an emulated DOS, with files made through the fixture. Tests that need
 * a program prefix with arguments and an environment call Load first and then read them back
 * through the unit. Others set the clock, an interrupt vector or files and compare what the unit
 * reports. Searches give their outcome in DosError, which each call sets anew.
 */
#include "rt/dos_unit.h"

#include "pc/program_loader.h"
#include "tests/pc/dos_fixture.h"

namespace {

class DosUnit : public dostest::DosFixture {
 protected:
  // A failed ASSERT leaves only this helper, not the test that called it. The three environment
  // strings include a mixed-case name and an empty value.
  void Load(std::vector<std::string> args) {
    pc::LoadRequest request;
    request.programPath = "C:\\DOORS\\TARNELIX.EXE";
    request.arguments = std::move(args);
    request.environment = {"PCEXPRESS=C:\\BBS\\", "Path=C:\\DOS;C:\\UTIL", "EMPTY="};
    ASSERT_EQ(pc::LoadProgram(request).error, 0);
  }
};

TEST_F(DosUnit, ParametersComeFromTheCommandTail) {
  Load({"-N3", "/L", "x"});
  EXPECT_EQ(rt::ParamCount(), 3);
  EXPECT_EQ(rt::ParamStr(1).Std(), "-N3");
  EXPECT_EQ(rt::ParamStr(3).Std(), "x");
  // An index past the last parameter gives an empty string, and 0 gives the program's path.
  EXPECT_EQ(rt::ParamStr(4).Std(), "");
  EXPECT_EQ(rt::ParamStr(0).Std(), "C:\\DOORS\\TARNELIX.EXE");
  EXPECT_EQ(rt::PrefixSeg(), pc::CurrentPsp());
  // Several blanks and tabs separate as one.
  std::memcpy(pc::Mem(pc::FarPtr(rt::PrefixSeg(), 0x80)), "\x08  a \t b\r", 10);
  // The count drops from 3 to 2 with no new Load, so the tail at offset 80h is read afresh on each
  // call.
  EXPECT_EQ(rt::ParamCount(), 2);
  EXPECT_EQ(rt::ParamStr(2).Std(), "b");
}

TEST_F(DosUnit, EnvironmentLookups) {
  Load({});
  EXPECT_EQ(rt::GetEnv("PCEXPRESS").Std(), "C:\\BBS\\");
  // Names match in either case but only as a whole, so "PCEXPRES" below finds nothing. A missing
  // name and an empty value both give "".
  EXPECT_EQ(rt::GetEnv("path").Std(), "C:\\DOS;C:\\UTIL");
  EXPECT_EQ(rt::GetEnv("EMPTY").Std(), "");
  EXPECT_EQ(rt::GetEnv("PCEXPRES").Std(), "");
  EXPECT_EQ(rt::EnvCount(), 3);
  // Entries count from 1.
  EXPECT_EQ(rt::EnvStr(3).Std(), "EMPTY=");
}

TEST_F(DosUnit, DateTimeVersionAndVectors) {
  pc::DateTime t;
  t.year = 1995;
  t.month = 1;
  t.day = 2;
  t.hour = 9;
  t.minute = 5;
  t.second = 7;
  pc::StartClockAt(t, 0);
  uint16_t y, m, d, w, h, mi, s, hs;
  rt::GetDate(y, m, d, w);
  rt::GetTime(h, mi, s, hs);
  EXPECT_EQ(y, 1995);
  EXPECT_EQ(m, 1);
  EXPECT_EQ(d, 2);
  EXPECT_EQ(w, 1);  // Monday
  EXPECT_EQ(h, 9);
  EXPECT_EQ(mi, 5);
  EXPECT_EQ(s, 7);
  rt::SetDate(2001, 12, 31);
  rt::SetTime(8, 0, 0, 0);
  rt::GetDate(y, m, d, w);
  rt::GetTime(h, mi, s, hs);
  EXPECT_EQ(y, 2001);
  EXPECT_EQ(d, 31);
  EXPECT_EQ(h, 8);
  // The major version is in the low byte and the minor in the high byte: 6.22.
  EXPECT_EQ(rt::DosVersion(), 6 | (22 << 8));
  rt::SetIntVec(0x60, pc::FarPtr(0x1111, 0x2222));
  pc::FarPtr v;
  rt::GetIntVec(0x60, v);
  EXPECT_EQ(v, pc::FarPtr(0x1111, 0x2222));
}

// The directory three.ans also fits the mask but is left out, since the attribute asked for does
// not include directories.
TEST_F(DosUnit, FindFirstAndNextFillTheSearchRecord) {
  MakeFile("one.ans", "12");
  MakeFile("two.ans", "1234");
  std::filesystem::create_directory(HostPath("three.ans"));
  rt::SearchRec sr;
  std::vector<std::string> found;
  rt::FindFirst("*.ANS", rt::Archive, sr);
  while (rt::DosError == 0) {
    found.push_back(sr.name);
    if (found.back() == "TWO.ANS") {
      uint32_t size = sr.size, stamp = sr.time;  // copies: the record is packed
      uint8_t attr = sr.attr;
      EXPECT_EQ(size, 4u);
      EXPECT_EQ(attr, rt::Archive);
      // The top seven bits of the stamp are years since 1980; the file was made just now.
      EXPECT_GE((stamp >> 25) + 1980, 2020u);
    }
    rt::FindNext(sr);
  }
  // 18 means no more files and ends the loop normally; 3, below, is a path not found.
  EXPECT_EQ(rt::DosError, 18);
  EXPECT_EQ(found, (std::vector<std::string>{"ONE.ANS", "TWO.ANS"}));
  rt::FindFirst("NOPE\\*.*", rt::AnyFile, sr);
  EXPECT_EQ(rt::DosError, 3);
  // The program's DTA is left where it was.
  EXPECT_EQ(pc::CurrentDta(), pc::FarPtr(pc::CurrentPsp(), 0x80));
}

TEST_F(DosUnit, MsDosPassesRegistersThrough) {
  pc::Registers r;
  r.ah = 0x19;
  rt::MsDos(r);
  // Function 19h returns the current drive counted from A: = 0, so 3 is D:.
  EXPECT_EQ(r.al, 3);
}

}  // namespace
