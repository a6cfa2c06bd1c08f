// Host folders beyond DOS's reach (deeper than 63 characters, or named with DOS's own
// separator): the current folder on a drive of its own, what 47h and 60h give back,
// and the DOS paths made for host paths.
#include <filesystem>

#include "tests/pc/dos_fixture.h"

namespace {

namespace fs = std::filesystem;

class DosPaths : public dostest::DosFixture {
 protected:
  // DOS started again with C: as the host's root and the current folder below dir.
  void StartIn(const std::string& folder) {
    fs::create_directories(folder);
    pc::DosConfig c;
    c.currentFolder = folder;
    pc::InstallDos(c);
  }
  static std::string CurrentDirectory() {
    pc::Registers r;
    pc::FarPtr buf = Text("", 1);
    r.ds = buf.seg;
    r.si = buf.ofs;
    r.dl = 0;
    Call(0x4700, r);
    return std::string(reinterpret_cast<const char*>(pc::Mem(buf)));
  }
  static std::string Truename(const std::string& path) {
    pc::Registers r;
    pc::FarPtr in = Text(path), out = Text("", 2);
    r.ds = in.seg;
    r.si = in.ofs;
    r.es = out.seg;
    r.di = out.ofs;
    if (Failed(Call(0x6000, r))) return "!";
    return std::string(reinterpret_cast<const char*>(pc::Mem(out)));
  }
  static uint8_t Drive() { return Call(0x1900).al; }
  std::string ReadThrough(const std::string& dosPath) {
    int h = Open(dosPath, 0);
    if (h < 0) return "!" + std::to_string(-h);
    pc::Registers r;
    pc::FarPtr buf = Text("", 3);
    r.bx = uint16_t(h);
    r.cx = 64;
    r.ds = buf.seg;
    r.dx = buf.ofs;
    r = Call(0x3F00, r);
    CloseHandle(h);
    return std::string(reinterpret_cast<const char*>(pc::Mem(buf)), r.ax);
  }
};

std::string Upper(std::string s) {
  for (char& c : s)
    if (c >= 'a' && c <= 'z') c = char(c - 32);
  return s;
}
std::string DosForm(std::string s) {
  for (char& c : s)
    if (c == '/') c = '\\';
  return s;
}

struct Beyond {
  const char* name;
  std::string below;  // under the scratch folder
};

class FolderBeyondReach : public DosPaths, public ::testing::WithParamInterface<Beyond> {};

// The door's folder is the root of the first free drive: DOS names it "\" and every
// path below it is short; the folder stays where it is after a program's look around.
TEST_P(FolderBeyondReach, IsTheRootOfADriveOfItsOwn) {
  std::string folder = dir + "/" + GetParam().below;
  StartIn(folder);
  std::ofstream(folder + "/NOTES.TXT") << "the door's own";
  EXPECT_EQ(Drive(), 3) << "D:, the first free letter";
  EXPECT_EQ(CurrentDirectory(), "");
  EXPECT_EQ(Truename("notes.txt"), "D:\\NOTES.TXT");
  EXPECT_EQ(ReadThrough("NOTES.TXT"), "the door's own");
  EXPECT_EQ(ReadThrough("D:\\NOTES.TXT"), "the door's own");
  // Up from the root stays at the root, as DOS does; C: still reaches the host's root.
  EXPECT_FALSE(Failed(PathCall(0x3B00, "..")));
  EXPECT_EQ(ReadThrough("NOTES.TXT"), "the door's own");
}

INSTANTIATE_TEST_SUITE_P(Folders, FolderBeyondReach,
                         ::testing::Values(Beyond{"deep", std::string(60, 'd') + "/" +
                                                              std::string(60, 'e') + "/" +
                                                              std::string(70, 'f')},
                                           Beyond{"backslash", "a\\b"},
                                           Beyond{"mixed",
                                                  "bbs \\ $HOME n\xC3\xBC"
                                                  "d \xE2\x82\xAC/node 1"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DosPaths, AFolderWithinReachStaysOnItsDrive) {
  std::string folder = dir + "/short $ name";
  StartIn(folder);
  EXPECT_EQ(Drive(), 2);
  EXPECT_EQ(Truename("X"), "C:" + Upper(DosForm(folder)) + "\\X");
}

// A change of directory that DOS could not give back whole through 47h is refused, so a
// program that reads the folder and goes back to it comes back to the same place.
TEST_F(DosPaths, ChangingIntoAFolderTooDeepToNameIsRefused) {
  StartIn(dir + "/start");
  std::string deep = std::string(25, 'x') + "/" + std::string(30, 'y');
  fs::create_directories(dir + "/start/" + deep);
  std::string before = CurrentDirectory();
  pc::Registers r = PathCall(0x3B00, std::string(25, 'x'));
  ASSERT_FALSE(Failed(r)) << "still short enough";
  r = PathCall(0x3B00, std::string(30, 'y'));
  EXPECT_TRUE(Failed(r));
  EXPECT_EQ(r.ax, 3);
  EXPECT_LE(CurrentDirectory().size(), 63u);
  EXPECT_EQ(CurrentDirectory(), before + "\\" + Upper(std::string(25, 'x')));
}

TEST_F(DosPaths, HostPathsGetTheirDosForms) {
  pc::DosConfig c;
  std::string deep = "/" + std::string(70, 'q') + "/bbs";
  std::string path;
  ASSERT_TRUE(pc::DosPathOfHost(c, "/usr/share/velkan/COMMAND.COM", path));
  EXPECT_EQ(path, "C:\\usr\\share\\velkan\\COMMAND.COM");
  ASSERT_TRUE(pc::DosPathOfHost(c, "/", path));
  EXPECT_EQ(path, "C:\\");
  // A file in a folder beyond reach: the folder becomes a drive; the next one there
  // finds it.
  ASSERT_TRUE(pc::DosPathOfHost(c, deep + "/COMMAND.COM", path));
  EXPECT_EQ(path, "D:\\COMMAND.COM");
  EXPECT_EQ(c.drives[3], deep);
  ASSERT_TRUE(pc::DosPathOfHost(c, deep + "/DOOR.SYS", path));
  EXPECT_EQ(path, "D:\\DOOR.SYS");
  EXPECT_FALSE(pc::DosPathOfHost(c, "relative/file", path));
  EXPECT_FALSE(pc::DosPathOfHost(c, "/a/b\\c", path)) << "a name DOS cannot write";
}

TEST_F(DosPaths, WithEveryLetterTakenAFolderBeyondReachHasNoPlace) {
  pc::DosConfig c;
  for (int d = 3; d < 26; ++d) c.drives[d] = "/drive" + std::to_string(d);
  uint8_t drive = 0;
  std::vector<std::string> parts;
  EXPECT_FALSE(pc::PlaceHostFolder(c, "/" + std::string(80, 'z'), 2, drive, parts));
  EXPECT_TRUE(pc::PlaceHostFolder(c, "/drive7/sub", 2, drive, parts));
  EXPECT_EQ(drive, 2) << "the preferred drive names it";
  EXPECT_EQ(parts, (std::vector<std::string>{"drive7", "sub"}));
}

}  // namespace
