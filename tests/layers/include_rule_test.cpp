// The kit reaches the machine only through rt/ and the PC's platform interface (port
// I/O, memory, interrupts, the BIOS data area's places): no host header may appear in
// door/, kit/, comm/ or shell/, no other pc/ header, and no pc:: name that the
// platform interface does not declare.
#include <gtest/gtest.h>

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

const char* const kOwnFolders[] = {"rt/", "pc/", "kit/", "comm/", "shell/", "door/"};

// What a DOS program has of the PC: the CPU's port and interrupt instructions, memory
// at segment:offset, the fixed places of the BIOS data area and the registers of the
// chips it programs. pc/boot.h, the one door into the host side, only for the door.
const char* const kPlatformHeaders[] = {"pc/cpu.h", "pc/memory.h", "pc/io.h", "pc/bios_data.h",
                                        "pc/uart_regs.h"};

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
  for (const char* h : kPlatformHeaders)
    if (name == h) return true;
  return false;
}

std::vector<fs::path> KitFiles() {
  const fs::path top = VELKAN_SOURCE_DIR;
  std::vector<fs::path> files;
  for (const char* folder : {"door", "kit", "comm", "shell"}) {
    if (!fs::exists(top / folder)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(top / folder)) {
      if (!entry.is_regular_file()) continue;
      auto ext = entry.path().extension().string();
      if (ext == ".h" || ext == ".cpp") files.push_back(entry.path());
    }
  }
  return files;
}

bool InDoorFolder(const fs::path& p) {
  return p.parent_path().filename() == "door";
}

TEST(LayerRule, KitIncludesNoHostHeader) {
  std::vector<fs::path> files = KitFiles();
  ASSERT_FALSE(files.empty());
  for (const fs::path& file : files) {
    std::ifstream in(file);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
      ++n;
      char open = 0;
      std::string name;
      if (!ParseInclude(line, &open, &name)) continue;
      std::string where = file.string() + ":" + std::to_string(n) + ": " + name;
      if (open == '<') {
        EXPECT_TRUE(kAllowedSystemHeaders.count(name)) << where;
        continue;
      }
      bool own = false;
      for (const char* f : kOwnFolders) own = own || name.rfind(f, 0) == 0;
      EXPECT_TRUE(own) << where;
      if (name.rfind("pc/", 0) != 0) continue;
      if (name == "pc/boot.h") {
        EXPECT_TRUE(InDoorFolder(file)) << where;
      } else {
        EXPECT_TRUE(IsPlatformHeader(name))
            << where << " is the machine's inside, not its platform interface";
      }
    }
  }
}

// Including the right headers is not enough: a name from the machine's inside could still
// be reached through a header that happens to declare it. Every pc:: name the kit uses
// must be one the platform interface declares.
TEST(LayerRule, KitUsesOnlyNamesOfThePlatformInterface) {
  const fs::path top = VELKAN_SOURCE_DIR;
  std::set<std::string> declared;
  for (const char* h : kPlatformHeaders) {
    ASSERT_TRUE(fs::exists(top / h)) << h;
    for (const std::string& name : Identifiers(CodeOnly(ReadAll(top / h)))) declared.insert(name);
  }
  std::set<std::string> doorOnly = Identifiers(CodeOnly(ReadAll(top / "pc/boot.h")));
  for (const fs::path& file : KitFiles()) {
    std::string code = CodeOnly(ReadAll(file));
    // A namespace of one platform header's constants (pc::uart_regs) may be opened;
    // the whole of pc may not, or its names would pass unseen.
    for (size_t at = code.find("using namespace pc"); at != std::string::npos;
         at = code.find("using namespace pc", at + 1)) {
      size_t next = code.find_first_not_of(" \t", at + 18);
      EXPECT_TRUE(next != std::string::npos && code.compare(next, 2, "::") == 0)
          << file.string() << ": pc names are written out, so that this test can see them";
    }
    for (const auto& [name, line] : PcNamesUsed(code)) {
      bool allowed = declared.count(name) || (InDoorFolder(file) && doorOnly.count(name));
      EXPECT_TRUE(allowed) << file.string() << ":" << line << ": pc::" << name
                           << " is not part of the platform interface; reach it through rt/";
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

}  // namespace
