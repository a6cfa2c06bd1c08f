// The machine's settings from any environment: lines NAME=VALUE, each name taken as a
// VPC_ variable.
#include "host/settings.h"

#include <stdlib.h>

#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> set;
  size_t start = 0;
  while (start < input.size()) {
    size_t end = input.find('\n', start);
    if (end == std::string::npos) end = input.size();
    std::string line = input.substr(start, end - start);
    // Moves past the newline before any check below can skip the line. For a last line without a
    // newline it gives size + 1, which ends the loop.
    start = end + 1;
    size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    std::string name = "VPC_" + line.substr(0, eq);
    // The environment takes C strings, which a NUL byte would cut short.
    if (name.find('\0') != std::string::npos) continue;
    std::string value = line.substr(eq + 1);
    if (value.find('\0') != std::string::npos) continue;
    setenv(name.c_str(), value.c_str(), 1);
    set.push_back(name);
  }
  host::MachineSettings settings;
  std::string error;
  host::ReadSettings(&settings, &error);
  // The environment belongs to the process, so anything left set would reach the next input. A
  // name given twice is unset twice, which does no harm.
  for (const std::string& name : set) unsetenv(name.c_str());
  return 0;
}
