// The machine's settings, read from VPC_ environment variables.
#pragma once
#include <array>
#include <cstdint>
#include <map>
#include <string>

namespace host {

enum class ConsoleChoice { kAuto, kTerminal, kHeadless };
enum class VideoChoice { kVga, kEga, kMono };
enum class MachineChoice { kAt, kPs2 };

struct UartChoice {
  std::string model = "absent";  // 8250b, 16450, 16550, 16550a, absent
  uint16_t base = 0;
  uint8_t irq = 0;
};

struct MachineSettings {
  std::array<std::string, 8> comLine;  // VPC_COMn, "none" by default
  std::array<UartChoice, 8> uart;
  ConsoleChoice console = ConsoleChoice::kAuto;
  std::string screenDump;
  std::string logFile;  // VPC_LOG, none when empty
  std::string monitor;  // VPC_MONITOR: a folder, "off", or empty for the default
  bool clockSet = false;
  bool clockHasDate = false;
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  double clockRate = 1.0;
  VideoChoice video = VideoChoice::kVga;
  MachineChoice machine = MachineChoice::kAt;
  uint32_t emsKb = 4096, xmsKb = 4096;
  uint32_t heapKb = 256;
  std::map<char, std::string> drives;  // 'C' -> host folder
  uint8_t dosMajor = 6, dosMinor = 22;
  bool fossil = true;  // VPC_FOSSIL: the resident FOSSIL driver on INT 14h
  // VPC_LOCAL_FALLBACK: a door on a caller's line whose records cannot be read runs
  // locally, as it does without a line, instead of ending.
  bool localFallback = false;
};

// Reads every VPC_ variable. A bad value gives false and a message naming the
// variable in *error.
bool ReadSettings(MachineSettings* s, std::string* error);

}  // namespace host
