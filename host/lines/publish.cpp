/*
 * Hands a short text to whoever reads the file; a failure is reported on stderr and not returned
 * to the caller.
 */
#include "host/lines/publish.h"

#include <cstdio>
#include <cstdlib>

namespace host {

void PublishToFile(const char* envVar, const std::string& text) {
  const char* path = std::getenv(envVar);
  if (!path || !*path) return;
  // Beside the target, so the rename stays within one directory.
  std::string tmp = std::string(path) + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) {
    std::fprintf(stderr, "%s: cannot write %s\n", envVar, path);
    return;
  }
  std::fputs(text.c_str(), f);
  bool ok = std::fclose(f) == 0;
  if (!ok || std::rename(tmp.c_str(), path) != 0) {
    std::remove(tmp.c_str());
    std::fprintf(stderr, "%s: cannot write %s\n", envVar, path);
  }
}

}  // namespace host
