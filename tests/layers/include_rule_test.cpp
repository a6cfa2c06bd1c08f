// The layers: the kit reaches the machine only through rt/ and the PC's platform
// interface (port I/O, memory, interrupts, the BIOS data area's places): no host header
// may appear in kit/, comm/ or shell/, no other pc/ header, and no pc:: name that the
// platform interface does not declare. rt/ is held to the same interface, with the few
// run-time calls added; pc/ includes nothing above itself. The doors in doors/ include
// only the public headers (include/velkan/), as a door built on the installed kit must.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::set<std::string> kAllowedSystemHeaders = {
    "algorithm", "array",       "bit",     "cctype",      "climits",         "compare",
    "concepts",  "cstddef",     "cstdint", "cstring",     "functional",      "initializer_list",
    "iterator",  "limits",      "new",     "optional",    "source_location", "span",
    "string",    "string_view", "tuple",   "type_traits", "utility",         "vector",
    "cstdarg",   "cmath",       "memory",
};

// The run-time library formats its messages and reads its source locations too, and
// its run boundary catches the exceptions a program lets escape.
const std::set<std::string> kRtExtraSystemHeaders = {"cstdio", "exception"};

const char* const kOwnFolders[] = {"rt/", "pc/", "kit/", "comm/", "shell/", "velkan/"};

// What a DOS program has of the PC: the CPU's port and interrupt instructions, memory
// at segment:offset, the fixed places of the BIOS data area and the registers of the
// chips it programs, the node-status record it fills for the sysop's tools and the other
// nodes' it reads.
// host/boot.h, the one door into the host side, only for the public door header.
const std::vector<std::string> kPlatformHeaders = {
    "pc/cpu.h",      "pc/memory.h",     "pc/io.h",          "pc/bios_data.h",  "pc/uart_regs.h",
    "pc/pic_regs.h", "pc/fossil_abi.h", "pc/node_status.h", "pc/other_nodes.h"};
const char* const kDoorOnlyHeader = "host/boot.h";
// What the run-time library has beyond that.
const char* const kRunTimeCalls = "pc/run_time_calls.h";

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The text with comments and string and character literals blanked, so a name in a
// comment or a message neither counts as used nor as declared.
std::string CodeOnly(const std::string& text) {
  std::string out = text;
  size_t i = 0;
  while (i < out.size()) {
    if (out.compare(i, 2, "//") == 0) {
      while (i < out.size() && out[i] != '\n') out[i++] = ' ';
    } else if (out.compare(i, 2, "/*") == 0) {
      size_t end = out.find("*/", i + 2);
      end = end == std::string::npos ? out.size() : end + 2;
      for (; i < end; ++i)
        if (out[i] != '\n') out[i] = ' ';
    } else if (out[i] == '"' || out[i] == '\'') {
      char quote = out[i++];
      while (i < out.size() && out[i] != quote && out[i] != '\n') {
        if (out[i] == '\\' && i + 1 < out.size()) out[i++] = ' ';
        out[i++] = ' ';
      }
      ++i;
    } else {
      ++i;
    }
  }
  return out;
}

bool IdentChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// Blanks from the '{' at open to its matching '}', keeping the lines.
void BlankBlock(std::string& code, size_t open) {
  int depth = 0;
  for (size_t i = open; i < code.size(); ++i) {
    char c = code[i];
    if (c == '{') ++depth;
    if (c == '}') --depth;
    if (c != '\n') code[i] = ' ';
    if (depth == 0) return;
  }
}

// What a header declares, as code without comments and texts: inline function bodies
// and `namespace detail` blocks blanked, so that a name an inline body uses (the
// machine's inside, reached for speed) is not taken for part of the interface.
std::string InterfaceOnly(const std::string& code) {
  std::string out = code;
  for (size_t at = out.find("namespace detail"); at != std::string::npos;
       at = out.find("namespace detail", at + 1)) {
    size_t open = out.find_first_not_of(" \t\n", at + 16);
    if (open == std::string::npos || out[open] != '{') continue;
    for (size_t i = at; i < open; ++i)
      if (out[i] != '\n') out[i] = ' ';
    BlankBlock(out, open);
  }
  for (size_t i = 0; i < out.size(); ++i) {
    if (out[i] != '{') continue;
    // A body follows a parameter list, perhaps with const, noexcept or override after it.
    size_t j = i;
    for (;;) {
      while (j > 0 && std::isspace(static_cast<unsigned char>(out[j - 1]))) --j;
      size_t end = j;
      while (j > 0 && IdentChar(out[j - 1])) --j;
      std::string word = out.substr(j, end - j);
      if (word.empty()) break;
      if (word != "const" && word != "noexcept" && word != "override") {
        j = end;
        break;
      }
    }
    if (j > 0 && out[j - 1] == ')') BlankBlock(out, i);
  }
  return out;
}

std::set<std::string> Identifiers(const std::string& code) {
  std::set<std::string> names;
  for (size_t i = 0; i < code.size();) {
    if (!IdentChar(code[i])) {
      ++i;
      continue;
    }
    size_t start = i;
    while (i < code.size() && IdentChar(code[i])) ++i;
    names.insert(code.substr(start, i - start));
  }
  return names;
}

// Every name written as pc::Name (pc::bda::kTicks gives "bda"), with its line.
std::vector<std::pair<std::string, int>> PcNamesUsed(const std::string& code) {
  std::vector<std::pair<std::string, int>> used;
  int line = 1;
  for (size_t i = 0; i < code.size(); ++i) {
    if (code[i] == '\n') ++line;
    if (code.compare(i, 4, "pc::") != 0 ||
        (i > 0 && (IdentChar(code[i - 1]) || code[i - 1] == ':')))
      continue;
    size_t j = i + 4;
    while (j < code.size() && IdentChar(code[j])) ++j;
    used.emplace_back(code.substr(i + 4, j - i - 4), line);
  }
  return used;
}

// "#include <x>" or "#include "x"", with any blanks around the '#'.
bool ParseInclude(const std::string& line, char* open, std::string* name) {
  size_t i = line.find_first_not_of(" \t");
  if (i == std::string::npos || line[i] != '#') return false;
  i = line.find_first_not_of(" \t", i + 1);
  if (i == std::string::npos || line.compare(i, 7, "include") != 0) return false;
  i = line.find_first_not_of(" \t", i + 7);
  if (i == std::string::npos || (line[i] != '<' && line[i] != '"')) return false;
  *open = line[i];
  size_t end = line.find(*open == '<' ? '>' : '"', i + 1);
  if (end == std::string::npos) return false;
  *name = line.substr(i + 1, end - i - 1);
  return true;
}

bool IsPlatformHeader(const std::string& name) {
  return std::find(kPlatformHeaders.begin(), kPlatformHeaders.end(), name) !=
         kPlatformHeaders.end();
}

std::vector<fs::path> FilesIn(std::initializer_list<const char*> folders) {
  const fs::path top = VELKAN_SOURCE_DIR;
  std::vector<fs::path> files;
  for (const char* folder : folders) {
    if (!fs::exists(top / folder)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(top / folder)) {
      if (!entry.is_regular_file()) continue;
      auto ext = entry.path().extension().string();
      if (ext == ".h" || ext == ".cpp") files.push_back(entry.path());
    }
  }
  return files;
}

std::vector<fs::path> KitFiles() {
  return FilesIn({"kit", "comm", "shell", "include/velkan"});
}

// Every #include of a file with its place, as "file:line: name".
struct Include {
  std::string where;
  char open;
  std::string name;
};
std::vector<Include> IncludesIn(const std::string& fileName, const std::string& text) {
  std::vector<Include> found;
  std::istringstream in(text);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    Include inc;
    if (!ParseInclude(line, &inc.open, &inc.name)) continue;
    inc.where = fileName + ":" + std::to_string(n) + ": " + inc.name;
    found.push_back(inc);
  }
  return found;
}
std::vector<Include> IncludesOf(const fs::path& file) {
  return IncludesIn(file.string(), ReadAll(file));
}

// The names the headers declare for their users.
std::set<std::string> DeclaredBy(const std::vector<std::string>& headers) {
  const fs::path top = VELKAN_SOURCE_DIR;
  std::set<std::string> declared;
  for (const std::string& h : headers) {
    EXPECT_TRUE(fs::exists(top / h)) << h;
    for (const std::string& name : Identifiers(InterfaceOnly(CodeOnly(ReadAll(top / h)))))
      declared.insert(name);
  }
  return declared;
}

// A namespace of one platform header's constants (pc::uart_regs) may be opened; the
// whole of pc may not, or its names would pass unseen.
void ExpectNoOpenPc(const fs::path& file, const std::string& code) {
  for (size_t at = code.find("using namespace pc"); at != std::string::npos;
       at = code.find("using namespace pc", at + 1)) {
    size_t next = code.find_first_not_of(" \t", at + 18);
    EXPECT_TRUE(next != std::string::npos && code.compare(next, 2, "::") == 0)
        << file.string() << ": pc names are written out, so that this test can see them";
  }
}

bool IsPublicHeader(const fs::path& p) {
  return p.parent_path().filename() == "velkan" &&
         p.parent_path().parent_path().filename() == "include";
}

// The public headers that carry the host's boot along: only a program includes them.
bool PullsInTheHost(const std::string& name) {
  return name == "velkan/door.h" || name == "velkan/velkan.h";
}

TEST(LayerRule, KitIncludesNoHostHeader) {
  std::vector<fs::path> files = KitFiles();
  ASSERT_FALSE(files.empty());
  for (const fs::path& file : files) {
    for (const Include& inc : IncludesOf(file)) {
      if (inc.open == '<') {
        EXPECT_TRUE(kAllowedSystemHeaders.count(inc.name)) << inc.where;
        continue;
      }
      if (inc.name == kDoorOnlyHeader) {
        EXPECT_TRUE(IsPublicHeader(file)) << inc.where;
        continue;
      }
      if (PullsInTheHost(inc.name)) {
        EXPECT_TRUE(IsPublicHeader(file)) << inc.where << " brings the host into the kit";
        continue;
      }
      bool own = false;
      for (const char* f : kOwnFolders) own = own || inc.name.rfind(f, 0) == 0;
      EXPECT_TRUE(own) << inc.where;
      if (inc.name.rfind("pc/", 0) != 0) continue;
      EXPECT_TRUE(IsPlatformHeader(inc.name))
          << inc.where << " is the machine's inside, not its platform interface";
    }
  }
}

// Including the right headers is not enough: a name from the machine's inside could still
// be reached through a header that happens to declare it. Every pc:: name the kit uses
// must be one the platform interface declares.
TEST(LayerRule, KitUsesOnlyNamesOfThePlatformInterface) {
  std::set<std::string> declared = DeclaredBy(kPlatformHeaders);
  std::vector<fs::path> files = KitFiles();
  for (const fs::path& door : FilesIn({"doors"})) files.push_back(door);
  for (const fs::path& file : files) {
    std::string code = CodeOnly(ReadAll(file));
    ExpectNoOpenPc(file, code);
    for (const auto& [name, line] : PcNamesUsed(code)) {
      EXPECT_TRUE(declared.count(name))
          << file.string() << ":" << line << ": pc::" << name
          << " is not part of the platform interface; reach it through rt/";
    }
  }
}

// A door includes the standard headers the kit allows and the public headers that exist;
// anything else is the kit's inside, which the installed kit does not carry as a promise.
std::vector<std::string> DoorIncludeFaults(const std::vector<Include>& includes) {
  const fs::path publicTop = fs::path(VELKAN_SOURCE_DIR) / "include";
  std::vector<std::string> faults;
  for (const Include& inc : includes) {
    if (inc.open == '<' && kAllowedSystemHeaders.count(inc.name)) continue;
    bool isPublic = inc.name.rfind("velkan/", 0) == 0 && inc.name.find("..") == std::string::npos &&
                    fs::is_regular_file(publicTop / inc.name);
    if (!isPublic) faults.push_back(inc.where);
  }
  return faults;
}

TEST(LayerRule, DoorsIncludeOnlyThePublicHeaders) {
  std::vector<fs::path> files = FilesIn({"doors"});
  ASSERT_FALSE(files.empty());
  for (const fs::path& file : files)
    EXPECT_EQ(DoorIncludeFaults(IncludesOf(file)), std::vector<std::string>{})
        << "a door includes velkan/... only";
}

// The check itself, on a door's text.
TEST(LayerRule, ADoorsInternalIncludeIsRefused) {
  struct Case {
    const char* include;
    bool allowed;
  };
  const Case cases[] = {
      {"#include \"velkan/velkan.h\"", true},
      {"#include <velkan/velkan.h>", true},
      {"#include <velkan/input.h>", true},
      {"#include <string_view>", true},
      {"#include \"kit/session/key_input.h\"", false},
      {"#include \"rt/exit.h\"", false},
      {"#include \"host/boot.h\"", false},
      {"#include \"pc/node_status.h\"", false},
      {"#include \"velkan/no_such_header.h\"", false},
      {"#include \"velkan/../../kit/kit_startup.h\"", false},
      {"#include <cstdio>", false},
  };
  for (const Case& c : cases) {
    bool allowed = DoorIncludeFaults(IncludesIn("door.cpp", std::string(c.include) + "\n")).empty();
    EXPECT_EQ(allowed, c.allowed) << c.include;
  }
}

// Each public header says what it is for, and the umbrella header brings in every one.
TEST(LayerRule, PublicHeadersAreDocumentedAndInTheUmbrella) {
  const fs::path folder = fs::path(VELKAN_SOURCE_DIR) / "include" / "velkan";
  std::set<std::string> umbrella;
  for (const Include& inc : IncludesOf(folder / "velkan.h")) umbrella.insert(inc.name);
  std::vector<fs::path> headers = FilesIn({"include/velkan"});
  ASSERT_GT(headers.size(), 1u);
  for (const fs::path& header : headers) {
    std::string text = ReadAll(header);
    EXPECT_EQ(text.rfind("// ", 0), 0u) << header.string() << " opens with what it is for";
    EXPECT_NE(text.find("#pragma once"), std::string::npos) << header.string();
    std::string name = "velkan/" + header.filename().string();
    if (name != "velkan/velkan.h") {
      EXPECT_TRUE(umbrella.count(name)) << name << " is not in velkan.h";
    }
  }
}

// The run-time support is a DOS program's library: the same platform interface and the
// run-time calls, its own headers, and nothing of the host.
TEST(LayerRule, RunTimeReachesTheMachineOnlyThroughThePlatformHeaders) {
  std::vector<fs::path> files = FilesIn({"rt"});
  ASSERT_FALSE(files.empty());
  std::vector<std::string> headers = kPlatformHeaders;
  headers.push_back(kRunTimeCalls);
  std::set<std::string> declared = DeclaredBy(headers);
  for (const fs::path& file : files) {
    for (const Include& inc : IncludesOf(file)) {
      if (inc.open == '<') {
        EXPECT_TRUE(kAllowedSystemHeaders.count(inc.name) || kRtExtraSystemHeaders.count(inc.name))
            << inc.where;
        continue;
      }
      bool allowed = inc.name.rfind("rt/", 0) == 0 ||
                     std::find(headers.begin(), headers.end(), inc.name) != headers.end();
      EXPECT_TRUE(allowed) << inc.where << ": rt/ reaches the machine through the platform headers";
    }
    std::string code = CodeOnly(ReadAll(file));
    ExpectNoOpenPc(file, code);
    for (const auto& [name, line] : PcNamesUsed(code)) {
      EXPECT_TRUE(declared.count(name)) << file.string() << ":" << line << ": pc::" << name
                                        << " is the machine's inside, not its platform interface";
    }
  }
}

// The virtual PC is the bottom layer: it talks to the host through its own small
// interfaces (pc/line.h, pc/dos_host.h, ...), which host/ implements.
TEST(LayerRule, MachineIncludesNothingAboveItself) {
  std::vector<fs::path> files = FilesIn({"pc"});
  ASSERT_FALSE(files.empty());
  for (const fs::path& file : files) {
    for (const Include& inc : IncludesOf(file)) {
      if (inc.open == '<') continue;
      EXPECT_TRUE(inc.name.rfind("pc/", 0) == 0)
          << inc.where << ": the machine includes nothing above itself";
    }
  }
}

// The check itself: a name in a comment or a text is not a use, a qualified name is.
TEST(LayerRule, NamesAreFoundInCodeOnly) {
  std::string code = CodeOnly(
      "// pc::Hidden\n"
      "int a = pc::PortIn(1); /* pc::Also */ const char* t = \"pc::InText\";\n"
      "auto b = pc::bda::kTicks; mypc::Other;\n");
  std::vector<std::string> names;
  for (const auto& [name, line] : PcNamesUsed(code))
    names.push_back(name + "@" + std::to_string(line));
  EXPECT_EQ(names, (std::vector<std::string>{"PortIn@2", "bda@3"}));
}

// Only what a header declares counts: a name that an inline body uses, or one inside a
// detail namespace, is the machine's inside even when the header spells it.
TEST(LayerRule, InlineBodiesAndDetailDeclareNothing) {
  std::set<std::string> names = Identifiers(InterfaceOnly(
      CodeOnly("struct Gate { bool on; };\n"
               "extern Gate gate;\n"
               "namespace detail {\n"
               "extern int table[4];\n"
               "}\n"
               "inline bool Enabled() { return gate.on && detail::table[0] && Inside(); }\n"
               "inline int Get(int i) const noexcept { return Deep(i); }\n"
               "constexpr Point(int a) : x(a) {}\n")));
  for (const char* declared : {"Gate", "gate", "Enabled", "Get", "Point"})
    EXPECT_TRUE(names.count(declared)) << declared;
  for (const char* inside : {"table", "Inside", "Deep"})
    EXPECT_FALSE(names.count(inside)) << inside;
}

}  // namespace
