#include "tools/velkan/attach.h"

#include <cstdio>

namespace velkan_tool {

int RunAttach(const std::string& spec, host::monitor::Mode) {
  std::fprintf(stderr, "velkan: %s: attach and watch are not built yet\n", spec.c_str());
  return 1;
}

}  // namespace velkan_tool
