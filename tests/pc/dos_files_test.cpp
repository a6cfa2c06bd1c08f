/*
 * Checks the DOS file services through their registers: handles, reading and writing, seeking,
 * searches, directories, attributes and path names, on a real folder of the host. The helpers load
 * handle, count and buffer address, make the call through the fixture and turn the answer into
 * plain values, and many tests then compare the result with the host's own file system. Data and
 * search results pass through fixed places in the machine's memory, so a later call overwrites
 * what an earlier one left.
 */
#include <sys/stat.h>

#include <set>

#include "tests/pc/dos_fixture.h"

namespace {

using dostest::DosFixture;

class DosFiles : public DosFixture {
 protected:
  // Reads n bytes from a handle; the text read or the DOS error as "!N".
  std::string ReadHandle(int h, uint16_t n) {
    pc::Registers r;
    r.bx = uint16_t(h);
    r.cx = n;
    r.ds = 0x9F80;
    r.dx = 0x400;
    r = Call(0x3F00, r);
    if (Failed(r)) return "!" + std::to_string(r.ax);
    // AX is the count really read, which may be less than n, so the text is cut to it. At the end
    // of the file it is 0 and the text is empty.
    return std::string(reinterpret_cast<char*>(pc::Mem(pc::FarPtr(0x9F80, 0x400))), r.ax);
  }
  // Gives AX, which is the count written or, after a failure, the error code. Only the failed flag
  // tells them apart: 5 may be five bytes or "access denied".
  uint16_t WriteHandle(int h, const std::string& s, bool* failed = nullptr) {
    std::memcpy(pc::Mem(pc::FarPtr(0x9F80, 0x400)), s.data(), s.size());
    pc::Registers r;
    r.bx = uint16_t(h);
    r.cx = uint16_t(s.size());
    r.ds = 0x9F80;
    r.dx = 0x400;
    r = Call(0x4000, r);
    if (failed) *failed = Failed(r);
    return r.ax;
  }
  // The offset goes in split over CX:DX and the new position comes back in DX:AX. A negative
  // offset travels in two's complement: -2 gives CX = FFFFh and DX = FFFEh.
  uint32_t SeekHandle(int h, uint8_t whence, int32_t offset) {
    pc::Registers r;
    r.bx = uint16_t(h);
    r.cx = uint16_t(uint32_t(offset) >> 16);
    r.dx = uint16_t(offset);
    r = Call(uint16_t(0x4200 | whence), r);
    EXPECT_FALSE(Failed(r));
    return (uint32_t(r.dx) << 16) | r.ax;
  }
  // Runs a search and gives the names found, in order.
  std::vector<std::string> Find(const std::string& pattern, uint16_t attr,
                                uint16_t* error = nullptr) {
    pc::Registers d;
    d.ds = 0x9F80;
    d.dx = 0x600;
    // Searches report through the DTA, so its address is set before the first call; find-next
    // carries on from the same block.
    Call(0x1A00, d);
    std::vector<std::string> names;
    pc::Registers r = PathCall(0x4E00, pattern, attr);
    while (!Failed(r)) {
      // The matched name stands at offset 1Eh of the DTA and ends in a zero byte.
      names.push_back(reinterpret_cast<char*>(pc::Mem(pc::FarPtr(0x9F80, 0x600 + 0x1E))));
      r = Call(0x4F00);
    }
    // The loop stops only on a failure, so AX now holds the error that ended the search, 12h when
    // there are no more files.
    if (error) *error = r.ax;
    return names;
  }
};

TEST_F(DosFiles, NamesMatchWithoutRegardToCaseAndEitherSlash) {
  std::filesystem::create_directory(HostPath("Data"));
  MakeFile("Data/Mixed.Txt", "hello");
  for (const char* name : {"D:\\DATA\\MIXED.TXT", "d:/data/mixed.txt", "DATA/Mixed.TXT",
                           "\\Data\\mixed.txt", "data\\sub\\..\\.\\MIXED.txt"}) {
    SCOPED_TRACE(name);
    if (std::string(name).find("sub") != std::string::npos)
      std::filesystem::create_directory(HostPath("Data/Sub"));
    int h = Open(name, 0x00);
    // Handles 0 to 4 belong to the standard devices, so the first one free for a file is 5.
    ASSERT_GE(h, 5);
    EXPECT_EQ(ReadHandle(h, 100), "hello");
    CloseHandle(h);
  }
}

TEST_F(DosFiles, MissingFileAndMissingFolderGiveTheirErrors) {
  // Open gives a DOS error as a negative number: 2 is a missing file, 3 a missing path, and an
  // unknown drive counts as a missing path too.
  EXPECT_EQ(Open("NOPE.DAT", 0), -2);
  EXPECT_EQ(Open("NOWHERE\\NOPE.DAT", 0), -3);
  EXPECT_EQ(Open("Q:\\NOPE.DAT", 0), -3);
  EXPECT_EQ(Open("X.DAT", 0x03), -0x0C);  // access code 3 does not exist
  pc::Registers r;
  // Nothing was opened as handle 17, so closing it gives error 6, invalid handle.
  r.bx = 17;
  EXPECT_EQ(Call(0x3E00, r).ax, 6);
}

TEST_F(DosFiles, NewFileKeepsTheNameAsGiven) {
  pc::Registers r = PathCall(0x3C00, "NewName.Dat");
  ASSERT_FALSE(Failed(r));
  CloseHandle(r.ax);
  EXPECT_TRUE(std::filesystem::exists(HostPath("NewName.Dat")));
  // Create-new refuses an existing name, whatever its case.
  r = PathCall(0x5B00, "NEWNAME.DAT");
  EXPECT_TRUE(Failed(r));
  EXPECT_EQ(r.ax, 0x50);
}

TEST_F(DosFiles, SeekReadWriteAndTruncate) {
  pc::Registers r = PathCall(0x3C00, "DATA.BIN");
  int h = r.ax;
  EXPECT_EQ(WriteHandle(h, "0123456789"), 10);
  EXPECT_EQ(SeekHandle(h, 0, 3), 3u);
  EXPECT_EQ(ReadHandle(h, 4), "3456");
  // Whence 0 counts from the start, 1 from the current position and 2 from the end. Reading "3456"
  // left the pointer at 7, so -2 leads to 5.
  EXPECT_EQ(SeekHandle(h, 1, -2), 5u);
  EXPECT_EQ(WriteHandle(h, "ab"), 2);
  EXPECT_EQ(SeekHandle(h, 2, 0), 10u);
  EXPECT_EQ(ReadHandle(h, 4), "");  // at the end: nothing, no error
  SeekHandle(h, 0, 4);
  EXPECT_EQ(WriteHandle(h, ""), 0);  // a zero-length write cuts the file here
  CloseHandle(h);
  // The "ab" written at 5 and 6 is gone again, because the cut was made at 4.
  EXPECT_EQ(FileText("DATA.BIN"), "0123");
}

TEST_F(DosFiles, AccessCodesAreKept) {
  MakeFile("A.TXT", "abc");
  int ro = Open("A.TXT", 0x00);
  bool failed = false;
  // This 5 is the error code for access denied, not a count, since only one byte was offered.
  EXPECT_EQ(WriteHandle(ro, "x", &failed), 5);
  EXPECT_TRUE(failed);
  int wo = Open("A.TXT", 0x01);
  EXPECT_EQ(ReadHandle(wo, 1), "!5");
  chmod(HostPath("A.TXT").c_str(), 0444);
  // The host's permission bits count as well: opening for reading and writing is refused at once,
  // while opening for reading still works.
  EXPECT_EQ(Open("A.TXT", 0x02), -5);
  EXPECT_GE(Open("A.TXT", 0x00), 0);
}

TEST_F(DosFiles, DuplicatedHandlesShareOnePointer) {
  MakeFile("D.TXT", "abcdef");
  int h = Open("D.TXT", 0x00);
  pc::Registers r;
  r.bx = uint16_t(h);
  r = Call(0x4500, r);
  ASSERT_FALSE(Failed(r));
  int d = r.ax;
  EXPECT_EQ(ReadHandle(h, 2), "ab");
  EXPECT_EQ(ReadHandle(d, 2), "cd");
  CloseHandle(h);
  EXPECT_EQ(ReadHandle(d, 2), "ef");  // the duplicate outlives the original
  // Force-duplicate onto handle 19, then the original is still usable.
  r = pc::Registers();
  r.bx = uint16_t(d);
  r.cx = 19;
  EXPECT_FALSE(Failed(Call(0x4600, r)));
  // Rewinding handle 19 moves the pointer of d too, so d reads "a" again although it had reached
  // the end.
  SeekHandle(19, 0, 0);
  EXPECT_EQ(ReadHandle(d, 1), "a");
}

TEST_F(DosFiles, HandleTableHoldsTwentyEntries) {
  MakeFile("F.TXT", "x");
  std::vector<int> handles;
  // With 0 to 4 taken, handles 5 to 19 are left, which makes fifteen opens. The next one fails
  // with 4, too many open files.
  for (int i = 5; i < 20; ++i) handles.push_back(Open("F.TXT", 0x40));
  for (int h : handles) EXPECT_GE(h, 5);
  EXPECT_EQ(Open("F.TXT", 0x40), -4);
  CloseHandle(handles[3]);
  // The closed entry is the only free one, so the new handle must get its number.
  EXPECT_EQ(Open("F.TXT", 0x40), handles[3]);
}

TEST_F(DosFiles, StandardOutputGoesThroughTheSink) {
  // Static because the sink's lambda captures nothing and so cannot reach an ordinary local. It is
  // cleared in case the test runs more than once in a process.
  static std::string captured;
  captured.clear();
  pc::SetStdoutSink(
      [](const uint8_t* p, size_t n) { captured.append(reinterpret_cast<const char*>(p), n); });
  EXPECT_EQ(WriteHandle(1, "to stdout "), 10);
  WriteHandle(2, "and stderr");
  pc::Registers r;
  r.bx = 1;
  r = Call(0x4400, r);
  pc::SetStdoutSink(nullptr);
  EXPECT_EQ(captured, "to stdout and stderr");
  EXPECT_TRUE(r.dx & 0x80);  // a device
  int h = Open("NUL", 0x02);
  EXPECT_EQ(WriteHandle(h, "gone"), 4);
}

TEST_F(DosFiles, IoctlTellsFilesFromDevicesAndDrivesAreLocal) {
  MakeFile("F.TXT", "x");
  pc::Registers r;
  r.bx = uint16_t(Open("F.TXT", 0));
  r = Call(0x4400, r);
  EXPECT_FALSE(r.dx & 0x80);
  // For a file the low six bits hold the drive, counted from 0 for A:.
  EXPECT_EQ(r.dx & 0x3F, 3);  // drive D:
  r = pc::Registers();
  r.bl = 0;
  r = Call(0x4409, r);
  EXPECT_FALSE(Failed(r));
  // Bit 12 would mark the drive as remote.
  EXPECT_FALSE(r.dx & 0x1000);
}

TEST_F(DosFiles, DirectoriesAndTheCurrentOne) {
  EXPECT_FALSE(Failed(PathCall(0x3900, "Work")));
  EXPECT_TRUE(std::filesystem::is_directory(HostPath("Work")));
  EXPECT_EQ(PathCall(0x3B00, "NOSUCH").ax, 3);
  EXPECT_FALSE(Failed(PathCall(0x3B00, "D:\\WORK")));
  MakeFile("Work/IN.TXT", "in");
  EXPECT_GE(Open("in.txt", 0), 5);
  pc::Registers r;
  r.dl = 0;
  r.ds = 0x9F80;
  r.si = 0x200;
  r = Call(0x4700, r);
  ASSERT_FALSE(Failed(r));
  std::string cwd = reinterpret_cast<char*>(pc::Mem(pc::FarPtr(0x9F80, 0x200)));
  // If the path has no backslash, rfind gives npos, and npos + 1 wraps to 0, so the whole text is
  // compared.
  EXPECT_EQ(cwd.substr(cwd.rfind('\\') + 1), "WORK");
  EXPECT_EQ(cwd.find(':'), std::string::npos);
  EXPECT_EQ(Call(0x1900).al, 3);
  // DOS does not remove the current directory or one that still holds files, so the test steps out
  // of it and empties it first.
  PathCall(0x3B00, "..");
  std::filesystem::remove(HostPath("Work/IN.TXT"));
  EXPECT_FALSE(Failed(PathCall(0x3A00, "WORK")));
  EXPECT_FALSE(std::filesystem::exists(HostPath("Work")));
}

TEST_F(DosFiles, DeleteRenameAndAttributes) {
  MakeFile("old.txt", "x");
  pc::Registers r;
  // The rename needs both names in memory at once, the old one at DS:DX and the new one at ES:DI,
  // so they must not share a place.
  pc::FarPtr from = Text("OLD.TXT", 0), to = Text("New.Txt", 1);
  r.ds = from.seg;
  r.dx = from.ofs;
  r.es = to.seg;
  r.di = to.ofs;
  EXPECT_FALSE(Failed(Call(0x5600, r)));
  EXPECT_TRUE(std::filesystem::exists(HostPath("New.Txt")));
  EXPECT_EQ(PathCall(0x4300, "NEW.TXT").cx, 0x20);
  EXPECT_FALSE(Failed(PathCall(0x4301, "NEW.TXT", 0x01)));
  // Setting read-only, 01h, leaves the archive bit 20h in place, which makes 21h.
  EXPECT_EQ(PathCall(0x4300, "NEW.TXT").cx, 0x21);
  EXPECT_EQ(PathCall(0x4100, "NEW.TXT").ax, 5);  // read-only
  PathCall(0x4301, "NEW.TXT", 0x00);
  EXPECT_FALSE(Failed(PathCall(0x4100, "NEW.TXT")));
  EXPECT_EQ(PathCall(0x4100, "NEW.TXT").ax, 2);
}

TEST_F(DosFiles, FindFirstAndNextWithAttributes) {
  MakeFile("beta.dat", "12345");
  MakeFile("Alpha.DAT", "1");
  MakeFile("gamma.txt", "");
  MakeFile(".hidden.dat", "");
  MakeFile("a-very-long-name.dat", "");
  std::filesystem::create_directory(HostPath("subdir.dat"));
  // Without attribute bits only ordinary files are found, so the dot file and the folder stay out.
  // The names are expected in upper case and sorted, though beta.dat was made first.
  EXPECT_EQ(Find("*.DAT", 0), (std::vector<std::string>{"ALPHA.DAT", "BETA.DAT"}));
  EXPECT_EQ(Find("*.dat", 0x10), (std::vector<std::string>{"ALPHA.DAT", "BETA.DAT", "SUBDIR.DAT"}));
  // The four are both .DAT files, gamma.txt and the dot file; the folder and the long name still
  // stay out.
  EXPECT_EQ(Find("*.*", 0x02).size(), 4u);  // the dot file counts as hidden
  EXPECT_EQ(Find("B?TA.*", 0), std::vector<std::string>{"BETA.DAT"});
  uint16_t error = 0;
  EXPECT_TRUE(Find("*.XYZ", 0, &error).empty());
  EXPECT_EQ(error, 0x12);
  EXPECT_TRUE(Find("NODIR\\*.*", 0, &error).empty());
  EXPECT_EQ(error, 3);
  // A long host name shows in no wildcard search, but its whole name finds it, cut
  // to the twelve characters a DTA holds.
  EXPECT_EQ(Find("A-VERY-LONG-NAME.DAT", 0), std::vector<std::string>{"A-VERY-LONG-"});

  // The DTA of the last match: attribute, size, date in DOS's packing.
  Find("BETA.DAT", 0);
  pc::Registers d;
  d.ds = 0x9F80;
  d.dx = 0x600;
  Call(0x1A00, d);
  // Find runs on until a call fails, so a single find-first is made here to leave the DTA
  // describing the match.
  ASSERT_FALSE(Failed(PathCall(0x4E00, "beta.dat", 0)));
  uint32_t dta = pc::FarPtr(0x9F80, 0x600).Linear();
  EXPECT_EQ(*pc::Mem(dta + 0x15), 0x20);
  EXPECT_EQ(pc::RawL(dta + 0x1A), 5u);
  uint16_t date = pc::RawW(dta + 0x18);
  // The top seven bits hold the years since 1980, so 2020 is stored as 40. The file was only just
  // made, so its year cannot be earlier.
  EXPECT_GE(1980 + (date >> 9), 2020);
  EXPECT_EQ(Call(0x2F00).es, 0x9F80);
}

TEST_F(DosFiles, CreateUniqueMakesANewFileInTheGivenFolder) {
  std::filesystem::create_directory(HostPath("tmp"));
  std::set<std::string> names;
  for (int i = 0; i < 3; ++i) {
    pc::FarPtr p = Text("D:\\TMP\\");
    pc::Registers r;
    r.ds = p.seg;
    r.dx = p.ofs;
    r = Call(0x5A00, r);
    ASSERT_FALSE(Failed(r));
    // DOS appends the name it chose to the caller's buffer, so the full path is read from where
    // the folder name was passed in.
    std::string full = reinterpret_cast<char*>(pc::Mem(p));
    EXPECT_EQ(full.rfind("D:\\TMP\\", 0), 0u);
    names.insert(full);
    EXPECT_EQ(WriteHandle(r.ax, "x"), 1);
    CloseHandle(r.ax);
  }
  EXPECT_EQ(names.size(), 3u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(HostPath("tmp")), {}), 3);
}

TEST_F(DosFiles, CanonicalPath) {
  std::string full;
  EXPECT_EQ(pc::DosFullPath("sub/../File.Txt", full), 0);
  EXPECT_EQ(full.substr(0, 3), "D:\\");
  // The test makes no folder called sub, so "sub/.." has to fold away without one.
  EXPECT_EQ(full.substr(full.size() - 9), "\\FILE.TXT");
  EXPECT_EQ(pc::DosFullPath("C:/ETC//HOSTS", full), 0);
  EXPECT_EQ(full, "C:\\ETC\\HOSTS");
}

}  // namespace
