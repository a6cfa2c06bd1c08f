/*
 * Checks text files opened with DOS sharing modes, from the mode byte up to what a second open of
 * the same file meets. AssignSharedText prepares the record and sets the global rt::FileMode; the
 * reset, rewrite or append after it does the opening, and privateWord then shows the mode used. A
 * plain rt::FileRec plays the other program, with its own mode set before its reset. rt::IOResult
 * hands over the last error and clears it, so bare calls keep one step's error out of the next
 * check.
 */
#include "kit/util/shared_text_file.h"

#include <gtest/gtest.h>

#include <string>

#include "pc/dos.h"
#include "tests/support/dos_folder.h"

namespace velkan {
namespace {

using SharedTextFileTest = DosFolderTest;

TEST(SetShareMode, ModeBytes) {
  // The high digit is what others are denied (1 all, 2 writing, 3 reading, 4 nothing), and the low
  // 2 is read and write access. Others may read but not write therefore gives 22h.
  struct Case {
    bool read, write;
    uint8_t mode;
  } cases[] = {{true, true, 0x42}, {true, false, 0x22}, {false, true, 0x32}, {false, false, 0x12}};
  for (const Case& c : cases) {
    SetShareMode(c.read, c.write);
    EXPECT_EQ(rt::FileMode, c.mode) << c.read << c.write;
  }
  // The last case leaves 12h, deny all, in the global mode, which later opens would take over.
  rt::FileMode = 2;
}

TEST_F(SharedTextFileTest, FileExistsFindsOrdinaryFilesOnly) {
  WriteHostFile("DEMO.ANS", "x");
  std::filesystem::create_directory(folder / "SUBDIR");
  pc::FarPtr dta(0x3000, 0x0080);
  // DOS file searches write to the DTA, so a known address is set first and compared after both
  // found and missing names.
  pc::SetCurrentDta(dta);
  EXPECT_TRUE(FileExists("DEMO.ANS"));
  EXPECT_TRUE(FileExists("demo.ans"));
  EXPECT_TRUE(FileExists(rt::CountedString("C:" + folder.string() + "\\DEMO.ANS")));
  EXPECT_FALSE(FileExists("DEMO.ASC"));
  EXPECT_FALSE(FileExists("SUBDIR"));
  EXPECT_FALSE(FileExists(""));
  EXPECT_FALSE(FileExists("Q:\\NOWHERE\\DEMO.ANS"));
  EXPECT_FALSE(FileExists(rt::CountedString(std::string(200, 'A'))));
  EXPECT_EQ(pc::CurrentDta(), dta) << "the program's DTA is left as it was";
}

TEST_F(SharedTextFileTest, AssignPreparesTheFile) {
  SharedTextFile f;
  // A stale handle, so that the FFFFh below has to come from the assign.
  f.handle = 7;
  AssignSharedText(f, rt::CountedString(std::string(100, 'N')), false, true);
  EXPECT_EQ(rt::FileMode, 0x32);
  EXPECT_EQ(f.handle, 0xFFFF);
  EXPECT_EQ(f.mode, rt::fmClosed);
  EXPECT_EQ(f.bufSize, 128);
  EXPECT_EQ(std::string(f.name), std::string(79, 'N'));
  EXPECT_EQ(f.openFunc, &SharedTextOpen);
}

TEST_F(SharedTextFileTest, ReadsLinesThroughTheBuffer) {
  std::string text;
  for (int i = 1; i <= 40; ++i) text += "Line number " + std::to_string(i) + "\r\n";
  WriteHostFile("DEMO.ASC", text);
  SharedTextFile f;
  AssignSharedText(f, "DEMO.ASC", true, true);
  rt::ResetText(f);
  EXPECT_EQ(f.privateWord, 0x40) << "read access, others may read and write";
  int n = 0;
  while (!rt::EofText(f)) {
    rt::CountedString line;
    rt::ReadLine(f, line);
    ++n;
    EXPECT_EQ(line.Std(), "Line number " + std::to_string(n));
  }
  EXPECT_EQ(n, 40);
  rt::CloseText(f);
  EXPECT_EQ(f.mode, rt::fmClosed);
  EXPECT_EQ(rt::IOResult(), 0);
}

TEST_F(SharedTextFileTest, MissingFileGivesTheDosError) {
  // With checking on, a failed open would end the program with a run-time error; with it off, the
  // error waits in IOResult.
  rt::IoChecking = false;
  SharedTextFile f;
  AssignSharedText(f, "NOTHERE.ANS", true, true);
  rt::ResetText(f);
  EXPECT_EQ(rt::IOResult(), 2);
  EXPECT_EQ(f.mode, rt::fmClosed);
}

TEST_F(SharedTextFileTest, SharingAppliesToOtherOpens) {
  WriteHostFile("DEMO.ANS", "hello\r\n");
  SharedTextFile f;
  AssignSharedText(f, "DEMO.ANS", true, true);
  rt::ResetText(f);
  ASSERT_EQ(rt::IOResult(), 0);
  rt::IoChecking = false;
  // The BBS writing the file meanwhile (deny write) is allowed; a deny-all open is not.
  rt::FileRec other;
  rt::Assign(other, "DEMO.ANS");
  // Denying writers is no conflict, as the shared file was reset for reading only; 12h further
  // down denies that reader too and is refused.
  rt::FileMode = 0x22;
  rt::Reset(other, 1);
  EXPECT_EQ(rt::IOResult(), 0);
  rt::Close(other);
  rt::IOResult();
  rt::FileMode = 0x12;
  rt::Reset(other, 1);
  EXPECT_NE(rt::IOResult(), 0);
  rt::CloseText(f);
  rt::IOResult();

  // The other way round: held deny-all, the shared open fails with the DOS error.
  rt::FileMode = 0x12;
  rt::Reset(other, 1);
  ASSERT_EQ(rt::IOResult(), 0);
  AssignSharedText(f, "DEMO.ANS", true, true);
  rt::ResetText(f);
  EXPECT_NE(rt::IOResult(), 0);
  EXPECT_EQ(f.mode, rt::fmClosed);
  rt::Close(other);
  rt::IOResult();
}

TEST_F(SharedTextFileTest, WritesAndAppends) {
  SharedTextFile f;
  AssignSharedText(f, "OUT.TXT", true, false);
  rt::RewriteText(f);
  EXPECT_EQ(f.privateWord, 0x21);
  // Longer than the 128-byte buffer, so the buffer has to be emptied before the line is complete.
  std::string longLine(200, 'w');
  rt::WriteLine(f, rt::CountedString(longLine));
  rt::WriteText(f, "end");
  rt::CloseText(f);
  ASSERT_EQ(rt::IOResult(), 0);
  EXPECT_EQ(ReadHostFile("OUT.TXT"), longLine + "\r\nend");

  AssignSharedText(f, "OUT.TXT", false, false);
  rt::AppendText(f);
  // Appending keeps read and write access, where the rewrite above went from 22h down to write
  // only, 21h.
  EXPECT_EQ(f.privateWord, 0x12);
  EXPECT_EQ(f.mode, rt::fmOutput);
  // The file so far stops without a line end, so this text joins its last word as endmore.
  rt::WriteLine(f, "more");
  rt::CloseText(f);
  ASSERT_EQ(rt::IOResult(), 0);
  EXPECT_EQ(ReadHostFile("OUT.TXT"), longLine + "\r\nend" + "more\r\n");

  // No such file exists yet: the append makes it instead of failing.
  AssignSharedText(f, "NEW.TXT", true, true);
  rt::AppendText(f);
  rt::WriteText(f, "first");
  rt::CloseText(f);
  ASSERT_EQ(rt::IOResult(), 0);
  EXPECT_EQ(ReadHostFile("NEW.TXT"), "first");
}

// The shared file opened for appending or for writing from its start.
void OpenForWriting(SharedTextFile& f, const char* name, bool othersMayRead, bool othersMayWrite,
                    bool append) {
  // The assign comes before each open because it sets rt::FileMode, which the other program's
  // opens change in between.
  AssignSharedText(f, name, othersMayRead, othersMayWrite);
  if (append)
    rt::AppendText(f);
  else
    rt::RewriteText(f);
}

// Another program reading the file (deny none) while this one asks for it alone: the
// open is refused, and the refusal never becomes a create that empties the file.
TEST_F(SharedTextFileTest, ARefusedOpenForWritingLeavesTheFileAsItWas) {
  const std::string wall = "Jane: first line\r\nBob: second\r\n";
  WriteHostFile("WALL.DAT", wall);
  rt::IoChecking = false;
  rt::FileRec other;
  rt::Assign(other, "WALL.DAT");
  rt::FileMode = 0x40;
  rt::Reset(other, 1);
  ASSERT_EQ(rt::IOResult(), 0);
  for (bool append : {true, false}) {
    SCOPED_TRACE(append ? "append" : "rewrite");
    SharedTextFile f;
    OpenForWriting(f, "WALL.DAT", false, false, append);
    EXPECT_NE(rt::IOResult(), 0) << "the open went through a holder it must not";
    EXPECT_EQ(f.mode, rt::fmClosed);
    // A rewrite normally empties an existing file, so the contents show that the refusal came
    // before any truncation.
    EXPECT_EQ(ReadHostFile("WALL.DAT"), wall);
  }
  rt::Close(other);
  rt::IOResult();

  // Once the holder is gone, both go through: the rewrite empties, the append adds.
  SharedTextFile f;
  AssignSharedText(f, "WALL.DAT", false, false);
  rt::AppendText(f);
  ASSERT_EQ(rt::IOResult(), 0);
  rt::WriteLine(f, "Ann: third");
  rt::CloseText(f);
  EXPECT_EQ(ReadHostFile("WALL.DAT"), wall + "Ann: third\r\n");
  AssignSharedText(f, "WALL.DAT", false, false);
  rt::RewriteText(f);
  ASSERT_EQ(rt::IOResult(), 0);
  rt::WriteText(f, "new");
  rt::CloseText(f);
  EXPECT_EQ(ReadHostFile("WALL.DAT"), "new");
  EXPECT_EQ(rt::IOResult(), 0);
}

// A file made by the append or the rewrite is held with the caller's sharing mode from
// the start.
TEST_F(SharedTextFileTest, AFileMadeForWritingIsHeldWithTheCallersSharing) {
  rt::IoChecking = false;
  for (bool append : {true, false}) {
    SCOPED_TRACE(append ? "append" : "rewrite");
    SharedTextFile f;
    OpenForWriting(f, "MADE.TXT", true, false, append);
    ASSERT_EQ(rt::IOResult(), 0);
    rt::FileRec other;
    rt::Assign(other, "MADE.TXT");
    rt::FileMode = 0x42;  // read and write, denying nothing: refused, others may not write
    rt::Reset(other, 1);
    EXPECT_NE(rt::IOResult(), 0);
    rt::FileMode = 0x40;  // reading is allowed
    rt::Reset(other, 1);
    EXPECT_EQ(rt::IOResult(), 0);
    rt::Close(other);
    rt::IOResult();
    rt::CloseText(f);
    EXPECT_EQ(rt::IOResult(), 0);
    // Removed so that the rewrite pass has to make the file too, and does not just open the one
    // the append left.
    std::filesystem::remove(folder / "MADE.TXT");
  }
}

}  // namespace
}  // namespace velkan
