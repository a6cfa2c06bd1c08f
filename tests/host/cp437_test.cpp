// The PC's character set against a table made apart from the door's own
// (tests/fixtures/cp437.txt, from Python's cp437 codec): every byte 20h-FFh.
#include "host/cp437.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

std::string CodePoint(uint32_t c) {
  char text[12];
  std::snprintf(text, sizeof text, "U+%04X", unsigned(c));
  return text;
}

TEST(Cp437, EveryGlyphFromSpaceUpIsTheIndependentTablesOne) {
  std::ifstream in(VELKAN_SOURCE_DIR "/tests/fixtures/cp437.txt");
  ASSERT_TRUE(in) << "tests/fixtures/cp437.txt";
  std::string line;
  int bytes = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    unsigned byte = 0, code = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "%x %x", &byte, &code), 2) << line;
    char name[8];
    std::snprintf(name, sizeof name, "%02Xh", byte);
    EXPECT_EQ(CodePoint(host::Cp437ToUnicode(uint8_t(byte))), CodePoint(code)) << name;
    // Each of these glyphs belongs to one byte, so the way back is exact too.
    EXPECT_EQ(host::Cp437OfUnicode(char32_t(code)), int(byte)) << name;
    ++bytes;
  }
  EXPECT_EQ(bytes, 0x100 - 0x20);
}

}  // namespace
