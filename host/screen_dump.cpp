#include "host/screen_dump.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host/screen_text.h"

namespace host {

std::string ScreenDumpText() {
  ScreenTextOptions o;
  o.form = ScreenForm::kDump;
  return ScreenText(VideoScreen(), o);
}

bool WriteScreenDump(const char* path, std::string* error) {
  auto failed = [error](int err) {
    if (error) *error = std::strerror(err);
    return false;
  };
  if (!path || !*path) return failed(ENOENT);
  std::FILE* f = std::fopen(path, "wb");
  if (!f) return failed(errno);
  std::string text = ScreenDumpText();
  bool written = std::fwrite(text.data(), 1, text.size(), f) == text.size() && std::fflush(f) == 0;
  int err = errno;
  if (std::fclose(f) != 0 && written) {
    written = false;
    err = errno;
  }
  return written || failed(err);
}

}  // namespace host
