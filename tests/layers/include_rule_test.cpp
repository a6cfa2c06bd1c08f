// The kit reaches the machine only through rt/ and pc/: no host header may appear in
// door/, kit/, comm/ or shell/.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

namespace fs = std::filesystem;

namespace {

const std::set<std::string> kAllowedSystemHeaders = {
    "algorithm", "array",       "bit",        "cctype",     "climits",  "compare",
    "concepts",  "cstddef",     "cstdint",    "cstring",    "functional", "initializer_list",
    "iterator",  "limits",      "new",        "optional",   "source_location", "span",
    "string",    "string_view", "tuple",      "type_traits", "utility",  "vector",
    "cstdarg",   "cmath",       "memory",
};

const char* const kOwnFolders[] = {"rt/", "pc/", "kit/", "comm/", "shell/", "door/"};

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

TEST(LayerRule, KitIncludesNoHostHeader) {
  const fs::path top = VELKAN_SOURCE_DIR;
  int files = 0;
  for (const char* folder : {"door", "kit", "comm", "shell"}) {
    if (!fs::exists(top / folder)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(top / folder)) {
      if (!entry.is_regular_file()) continue;
      auto ext = entry.path().extension().string();
      if (ext != ".h" && ext != ".cpp") continue;
      ++files;
      std::ifstream in(entry.path());
      std::string line;
      int n = 0;
      while (std::getline(in, line)) {
        ++n;
        char open = 0;
        std::string name;
        if (!ParseInclude(line, &open, &name)) continue;
        std::string where = entry.path().string() + ":" + std::to_string(n) + ": " + name;
        if (open == '<') {
          EXPECT_TRUE(kAllowedSystemHeaders.count(name)) << where;
          continue;
        }
        bool own = false;
        for (const char* f : kOwnFolders) own = own || name.rfind(f, 0) == 0;
        EXPECT_TRUE(own) << where;
        // pc/boot.h is the one door into the host side, and only the door's main uses it.
        if (name == "pc/boot.h") {
          EXPECT_EQ(entry.path().parent_path().filename(), "door") << where;
        }
      }
    }
  }
  EXPECT_GT(files, 0);
}

}  // namespace
