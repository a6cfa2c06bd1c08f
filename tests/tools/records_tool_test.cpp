// The records tool, run as the sysop runs it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "kit/bbsfiles/records.h"
#include "tests/support/case_names.h"

namespace fs = std::filesystem;

namespace {

// Runs the built records binary through the shell and checks its exit status, both output streams
// and the exact bytes of the files it writes. Records in the fixture does each run: it quotes the
// arguments, feeds standard input from a file, captures the output and removes its helper files.
// The tests make record files from text forms, print them back, or change single fields, then look
// at known offsets. In the cases here status 2 goes with bad input or a wrong command line, and 1
// with a file or record that cannot be read.
const std::string tool = VELKAN_BINARY_DIR "/records";

struct ToolRun {
  int status;
  std::string out, err;
};

std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void Spit(const fs::path& p, const std::string& s) {
  std::ofstream out(p, std::ios::binary);
  out << s;
}

std::string ShellQuote(const std::string& s) {
  std::string q = "'";
  // Inside single quotes the shell takes every character literally except the quote itself. That
  // one closes the string, adds an escaped quote and opens the string again, so it's becomes
  // 'it'\''s'.
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

class RecordsTool : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/records_tool_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { fs::remove_all(dir); }

  // With no input given, the tool reads an empty file and meets the end at once instead of waiting
  // on the terminal of whoever runs the tests.
  ToolRun Records(const std::vector<std::string>& args, const std::string& input = "") {
    std::string cmd = ShellQuote(tool);
    for (const auto& a : args) cmd += " " + ShellQuote(a);
    Spit(dir / ".stdin", input);
    cmd += " <" + ShellQuote((dir / ".stdin").string()) + " >" +
           ShellQuote((dir / ".stdout").string()) + " 2>" + ShellQuote((dir / ".stderr").string());
    // system returns a wait status, not an exit code, so it has to be decoded. A run that did not
    // exit normally counts as -1.
    int raw = std::system(cmd.c_str());
    ToolRun r{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, Slurp(dir / ".stdout"),
              Slurp(dir / ".stderr")};
    // The helper files sit in the same folder as the files under test. They must be gone before
    // OtherFiles counts, or they would look like temporaries left by the tool.
    fs::remove(dir / ".stdin");
    fs::remove(dir / ".stdout");
    fs::remove(dir / ".stderr");
    return r;
  }

  std::string Path(const char* name) { return (dir / name).string(); }

  // Files in the folder besides the one named: a failed edit must leave no temporary behind.
  int OtherFiles(const std::string& keep) {
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir)) n += e.path().string() != keep;
    return n;
  }

  fs::path dir;
};

// The values are chosen for their edges: quotes and backslashes inside text, control and high
// bytes as \x escapes, a zero byte within a string, negative numbers, and both ends of the signed
// 32-bit range.
const char* const dropForm =
    "# a caller\n"
    "userName = \"JOHN \\\"JJ\\\" DOE\"\n"
    "userLocation = \"Kiel, Germany\"\n"
    "birthDate = \"01-02-70\"\n"
    "securityLevel = 110\n"
    "fileCredit = -12\n"
    "connectBaud = 2147483647\n"
    "byteCredit = -2147483648\n"
    "timeLeftMinutes = -1\n"
    "ansiGraphics = yes\n"
    "localLogon = no\n"
    "comPortNumber = 2\n"
    "sysopComment = \"tab\\x09bell\\x07 \\xB3 back\\\\slash\"\n"
    "reserved1385 = \"\\x01\\x00\\x02\"\n";

TEST_F(RecordsTool, CreateThenPrintGivesTheSameTextAgain) {
  std::string first = Path("PCEDOOR.DA1"), second = Path("PCEDOOR.DA2");
  Spit(dir / "form.txt", dropForm);
  ASSERT_EQ(Records({"create", first, "--type", "dropfile", (dir / "form.txt").string()}).status,
            0);
  ToolRun p1 = Records({"print", first});
  ASSERT_EQ(p1.status, 0) << p1.err;
  EXPECT_NE(p1.out.find("userName = \"JOHN \\\"JJ\\\" DOE\"\n"), std::string::npos) << p1.out;
  EXPECT_NE(p1.out.find("fileCredit = -12\n"), std::string::npos);
  EXPECT_NE(p1.out.find("byteCredit = -2147483648\n"), std::string::npos);
  EXPECT_NE(p1.out.find("ansiGraphics = yes\n"), std::string::npos);
  EXPECT_NE(p1.out.find("localLogon = no\n"), std::string::npos);
  // The form does not mention this flag, so this shows that a field left out is still printed,
  // here as no.
  EXPECT_NE(p1.out.find("vipFlag = no\n"), std::string::npos);
  EXPECT_NE(p1.out.find("sysopComment = \"tab\\x09bell\\x07 \\xB3 back\\\\slash\"\n"),
            std::string::npos);
  EXPECT_NE(p1.out.find("reserved1385 = \"\\x01\\x00\\x02\"\n"), std::string::npos);

  // The printed text, fed back through standard input, makes the same file.
  ASSERT_EQ(Records({"create", second, "--type", "dropfile"}, p1.out).status, 0);
  EXPECT_EQ(Slurp(first), Slurp(second));
  EXPECT_EQ(Records({"print", second}).out, p1.out);

  std::string bytes = Slurp(first);
  ASSERT_EQ(bytes.size(), 1704u);
  // Text is stored as a length byte followed by the characters: 0x0D is 13, the length of JOHN
  // "JJ" DOE with its inner quotes and without the form's backslashes.
  EXPECT_EQ(bytes.substr(0, 1 + 13), std::string("\x0D"
                                                 "JOHN \"JJ\" DOE"));
  // Bytes 1317 and 1318 hold timeLeftMinutes as a 16-bit number, and -1 is FF FF.
  EXPECT_EQ(uint8_t(bytes[1317]), 0xFF);
  EXPECT_EQ(uint8_t(bytes[1318]), 0xFF);
  EXPECT_EQ(uint8_t(bytes[1319]), 1);
  EXPECT_EQ(uint8_t(bytes[1306]), 2);
}

TEST_F(RecordsTool, ArraysPrintOneLinePerSlot) {
  std::string cfg = Path("express.cf0");  // the type comes from the name, in any case
  ASSERT_EQ(
      Records({"create", cfg},
              "boardName = \"The Sample Board\"\ncomputerTypeNames[0] = \"IBM PC\"\n"
              "computerTypeNames[34] = \"Amiga\"\nportBase = 0x2E8\nbbsColour1 = \"\\x1B[0;37m\"\n")
          .status,
      0);
  // The form sets slots 0 and 34 only, yet the slots between them are printed too, as empty text.
  // Numbers come back in decimal whatever the form used: 0x2E8 is 2 * 256 + 14 * 16 + 8 = 744.
  ToolRun p = Records({"print", cfg});
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_NE(p.out.find("computerTypeNames[0] = \"IBM PC\"\n"), std::string::npos);
  EXPECT_NE(p.out.find("computerTypeNames[1] = \"\"\n"), std::string::npos);
  EXPECT_NE(p.out.find("computerTypeNames[34] = \"Amiga\"\n"), std::string::npos);
  EXPECT_NE(p.out.find("portBase = 744\n"), std::string::npos);
  EXPECT_NE(p.out.find("bbsColour1 = \"\\x1B[0;37m\"\n"), std::string::npos);
  EXPECT_EQ(fs::file_size(cfg), 15211u);
}

TEST_F(RecordsTool, SetChangesOnlyTheNamedFieldsBytes) {
  std::string file = Path("PCEDOOR.DA7");
  std::string before(1704, '\0');
  // Random filling makes a stray write to any other byte very likely to show, which zeros would
  // hide. The fixed seed gives the same bytes on every run.
  std::mt19937 rng(7);
  for (char& c : before) c = char(rng());
  Spit(file, before);
  ToolRun r = Records({"set", file, "timeLeftMinutes=300", "vipFlag=yes", "userName=Ann Smith"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string after = Slurp(file);
  ASSERT_EQ(after.size(), before.size());
  std::string expected = before;
  // 300 is 0x012C and is stored low byte first: 0x2C at 1317 and 0x01 at 1318.
  expected[1317] = char(300 & 0xFF);
  expected[1318] = char(300 >> 8);
  expected[1193] = 1;
  expected[0] = 9;
  std::memcpy(expected.data() + 1, "Ann Smith", 9);  // bytes 10..30 of the name keep theirs
  EXPECT_EQ(after, expected);
}

TEST_F(RecordsTool, SetSelectsARecordAndAppendsOneBeyondTheEnd) {
  std::string file = Path("CONFER.CFG");
  ASSERT_EQ(
      Records({"create", file},
              "[record 0]\nconferenceName = \"Main\"\n[record 1]\nconferenceName = \"Games\"\n")
          .status,
      0);
  ASSERT_EQ(fs::file_size(file), 2u * 718);
  std::string before = Slurp(file);
  // The file holds records 0 and 1, so writing record 3 also has to create record 2. The size
  // grows to 4 * 718 = 2872 bytes, with the gap filled by zeros and the old records untouched.
  ToolRun r = Records({"set", file, "--record", "3", "conferenceName=Far", "messageBaseFlag=on"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string after = Slurp(file);
  ASSERT_EQ(after.size(), 4u * 718);
  EXPECT_EQ(after.substr(0, before.size()), before);
  EXPECT_EQ(after.substr(2 * 718, 718), std::string(718, '\0'));
  EXPECT_EQ(after.substr(3 * 718, 4), std::string("\x03"
                                                  "Far"));
  // Record 3 starts at 3 * 718 = 2154, which puts this flag byte at 2845 in the file.
  EXPECT_EQ(after[3 * 718 + 691], 1);

  ToolRun one = Records({"print", file, "--record", "1"});
  // With --record the output starts directly with the fields; the [record n] headings appear when
  // the whole file is printed.
  EXPECT_EQ(one.out.rfind("conferenceName = \"Games\"\n", 0), 0u) << one.out;
  ToolRun all = Records({"print", file});
  EXPECT_NE(all.out.find("[record 3]\nconferenceName = \"Far\"\n"), std::string::npos) << all.out;
}

TEST_F(RecordsTool, NewStatisticsFileServesTheMacroReadToo) {
  std::string file = Path("BBS.DAT");
  // An integer here is 16 bits and signed, so it ends at 32767. The same bit pattern as 40000 is
  // 40000 - 65536 = -25536, which the next call accepts.
  ASSERT_EQ(Records({"create", file}, "topUploaderCps = 40000\n").status, 2);  // beyond integer
  ASSERT_EQ(
      Records({"create", file}, "topUploaderCps = -25536\ntopUploaderName = \"Ann\"\n").status, 0);
  // The file is 131 bytes of record plus 8 more, and print reports those 8 as a remainder instead
  // of failing on them.
  EXPECT_EQ(fs::file_size(file), 139u);
  ToolRun p = Records({"print", file});
  EXPECT_NE(p.out.find("topUploaderCps = -25536\n"), std::string::npos);
  EXPECT_NE(p.out.find("# 8 more bytes after the last whole record\n"), std::string::npos);
}

struct BadCase {
  const char* argument;
  const char* message;  // part of what the tool says
};
// GoogleTest finds this by the argument's type and prints the assignment text instead of the raw
// bytes of the struct.
void PrintTo(const BadCase& c, std::ostream* os) {
  *os << c.argument;
}

// Most range cases lie one step outside the limit: 65536 for a word, 32768 for an integer, 256 for
// a byte, 2147483648 for 32 bits and 16 characters for a string[15]. The rest break the syntax of
// the line, the quoting or the name. Each message is only a part of the expected text.
const BadCase badSets[] = {
    {"noSuchField=1", "field \"noSuchField\": no such field in DropFileRecord"},
    {"securityLevel=65536",
     "field \"securityLevel\": 65536 is out of range for a word (0 to 65535)"},
    {"securityLevel=-1", "field \"securityLevel\": -1 is out of range"},
    {"timeLeftMinutes=32768", "field \"timeLeftMinutes\": 32768 is out of range for an integer"},
    {"comPortNumber=256", "field \"comPortNumber\": 256 is out of range for a byte"},
    {"connectBaud=2147483648", "field \"connectBaud\": 2147483648 is out of range"},
    {"callCount=12abc", "field \"callCount\": \"12abc\" is not a number"},
    {"callCount=\"12\"", "field \"callCount\": a number is expected"},
    {"phoneNumber=0123456789012345",
     "field \"phoneNumber\": text of 16 characters is longer than string[15]"},
    {"vipFlag=maybe", "field \"vipFlag\": \"maybe\" is not a flag word"},
    {"userName=\"open", "field \"userName\": the quoted text \"open is not closed"},
    {"userName=\"bad\\q\"", "field \"userName\": the quoted text"},
    {"userName=\"a\" b", "field \"userName\": unexpected text after the closing quote"},
    {"userName", "malformed line, expected field = value"},
    {"=5", "malformed line, no field name"},
    {"userName[2]=x", "field \"userName\": not an array"},
};

// Deriving from both classes gives the parameterized tests the fixture's folder and its Records
// helper.
class RecordsToolBadSet : public RecordsTool, public ::testing::WithParamInterface<BadCase> {};

TEST_P(RecordsToolBadSet, NamesTheProblemAndLeavesTheFileAlone) {
  std::string file = Path("PCEDOOR.DA1");
  ASSERT_EQ(Records({"create", file}, dropForm).status, 0);
  std::string before = Slurp(file);
  // A good assignment first: it must not reach the file either.
  ToolRun r = Records({"set", file, "securityLevel=5", GetParam().argument});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("argument 2"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(GetParam().message), std::string::npos) << r.err;
  EXPECT_EQ(Slurp(file), before);
  EXPECT_EQ(OtherFiles(file), 0);
}

INSTANTIATE_TEST_SUITE_P(Values, RecordsToolBadSet, ::testing::ValuesIn(badSets),
                         testsupport::PrintedName{});

TEST_F(RecordsTool, BadFormLineIsNamedAndNothingIsWritten) {
  std::string file = Path("EXPRESS.CF1");
  Spit(file, "old contents");
  Spit(dir / "form.txt", "boardName = \"Fine\"\n\nportIrq = 300\n");
  ToolRun r = Records({"create", file, (dir / "form.txt").string()});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("line 3: field \"portIrq\": 300 is out of range"), std::string::npos)
      << r.err;
  EXPECT_EQ(Slurp(file), "old contents");

  r = Records({"create", file}, "boardName \"no equals sign\"\n");
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("standard input line 1: malformed line"), std::string::npos) << r.err;
  EXPECT_EQ(Slurp(file), "old contents");
}

TEST_F(RecordsTool, CommandLineMistakes) {
  std::string file = Path("notes.txt");
  // The file is exactly one conference record long. That is why record 0 prints and record 1 does
  // not exist, while the type has to be given because this file name implies none.
  Spit(file, std::string(718, 'x'));
  ToolRun r = Records({"print", file});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("give --type"), std::string::npos);
  EXPECT_EQ(Records({"print", file, "--type", "menu"}).status, 2);
  EXPECT_EQ(Records({"print", file, "--type", "conference"}).status, 0);
  EXPECT_EQ(Records({"print", file, "--type", "conference", "--record", "1"}).status, 1);
  EXPECT_EQ(Records({"print", Path("BBS.DAT")}).status, 1);           // missing
  EXPECT_EQ(Records({"print", file, "--type", "config"}).status, 1);  // shorter than a record
  EXPECT_EQ(Records({"frobnicate", file, "--type", "config"}).status, 2);
}

// The demo's BBS folder, made from the forms in samples/ by the script.
TEST_F(RecordsTool, SampleBbsFolderIsALocalAnsiRunWithTopTransfers) {
  fs::path out = dir / "bbs";
  std::string cmd = ShellQuote(VELKAN_SOURCE_DIR "/samples/make_sample_bbs.sh") + " " +
                    ShellQuote(tool) + " " + ShellQuote(out.string()) + " >/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(fs::file_size(out / "PCEDOOR.DA1"), 1704u);
  EXPECT_EQ(fs::file_size(out / "EXPRESS.CF1"), 15211u);
  // The number of conferences in the sample is left open; only whole records of 718 bytes are
  // required.
  EXPECT_EQ(fs::file_size(out / "CONFER.CFG") % 718, 0u);
  EXPECT_GE(fs::file_size(out / "BBS.DAT"), 139u);

  std::string drop = Records({"print", (out / "PCEDOOR.DA1").string()}).out;
  EXPECT_NE(drop.find("localLogon = yes\n"), std::string::npos);
  EXPECT_NE(drop.find("ansiGraphics = yes\n"), std::string::npos);
  ToolRun stats = Records({"print", (out / "BBS.DAT").string()});
  ASSERT_EQ(stats.status, 0) << stats.err;
  for (const char* field : {"topUploaderName = \"", "topDownloaderName = \"",
                            "topUploaderCps = ", "topDownloaderCps = "}) {
    size_t at = stats.out.find(field);
    ASSERT_NE(at, std::string::npos) << field;
    // The searched text ends just before the value. For a name the next character is a closing
    // quote when it is empty, and for a speed a 0 means none was set.
    char next = stats.out[at + std::strlen(field)];
    EXPECT_TRUE(next != '"' && next != '0') << field << " is empty in the sample";
  }
}

}  // namespace
