#include "rt/random.h"

#include "rt/dos_unit.h"

namespace rt {

uint32_t RandSeed = 0;

namespace {
constexpr uint32_t kMultiplier = 134775813;
}

void Randomize() {
  uint16_t hour, minute, second, hundredths;
  GetTime(hour, minute, second, hundredths);
  RandSeed =
      (uint32_t(second) << 24) | (uint32_t(hundredths) << 16) | (uint32_t(hour) << 8) | minute;
}

uint16_t Random(uint16_t range) {
  RandSeed = RandSeed * kMultiplier + 1;
  // The seed's high bits are the well-mixed ones: scale them into the range.
  return uint16_t((uint64_t(RandSeed) * range) >> 32);
}

}  // namespace rt
