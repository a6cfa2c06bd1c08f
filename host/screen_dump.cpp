/*
 * Renders the local video screen in the dump form, as a string or into a file.
 */
#include "host/screen_dump.h"

#include <cstdio>

#include "host/screen_text.h"

namespace host {

std::string ScreenDumpText() {
  ScreenTextOptions o;
  o.form = ScreenForm::kDump;
  return ScreenText(VideoScreen(), o);
}

bool WriteScreenDump(const char* path) {
  if (!path || !*path) return false;
  std::FILE* f = std::fopen(path, "wb");
  if (!f) return false;
  std::string text = ScreenDumpText();
  bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // Closing flushes buffered bytes, so a full disk may show only here.
  ok = std::fclose(f) == 0 && ok;
  return ok;
}

}  // namespace host
