#include "host/screen_dump.h"

#include <cstdio>

#include "host/cp437.h"
#include "pc/video.h"

namespace host {

std::string ScreenDumpText() {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  int rows = pc::VideoRows(), cols = pc::VideoCols();
  for (int r = 0; r < rows; ++r) {
    out += Cp437ToUtf8(pc::VideoRowText(r));
    out += '\n';
  }
  out += "--\n";
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < cols; ++c) {
      uint8_t a = pc::VideoAttr(r, c);
      out += kHex[a >> 4];
      out += kHex[a & 15];
    }
    out += '\n';
  }
  return out;
}

bool WriteScreenDump(const char* path) {
  if (!path || !*path) return false;
  std::FILE* f = std::fopen(path, "wb");
  if (!f) return false;
  std::string text = ScreenDumpText();
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  ok = std::fclose(f) == 0 && ok;
  return ok;
}

}  // namespace host
