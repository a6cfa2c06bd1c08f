#include "kit/session/door_switches.h"

namespace velkan {

namespace {

DoorArgumentHandler handler = nullptr;
const char* const* help = nullptr;
uint8_t helpCount = 0;

constexpr int kMaxArguments = 64;
// Per argument: 0 not asked yet, 1 the door's, 2 not.
uint8_t answers[kMaxArguments + 1] = {};

// The letters the kit reads; an argument with another is the door's to claim.
bool KitSwitch(const rt::CountedString& p) {
  if (p.Length() < 2 || (p[0] != '/' && p[0] != '-')) return false;
  uint8_t c = p[1];
  if (c >= 'a' && c <= 'z') c = uint8_t(c - 32);
  for (const char* k = "ACDILNQT?"; *k; ++k)
    if (c == uint8_t(*k)) return true;
  return false;
}

}  // namespace

void SetDoorArguments(DoorArgumentHandler h, const char* const* lines, uint8_t count) {
  handler = h;
  help = lines;
  helpCount = lines ? count : 0;
  for (uint8_t& a : answers) a = 0;
}

bool DoorTakesArgument(int index, const rt::CountedString& argument) {
  if (!handler || KitSwitch(argument) || index < 1 || index > kMaxArguments) return false;
  if (answers[index] == 0) answers[index] = handler(argument) ? 1 : 2;
  return answers[index] == 1;
}

void WriteDoorHelp(void (*write)(const rt::CountedString& line)) {
  for (uint8_t i = 0; i < helpCount; ++i) write(help[i]);
}

}  // namespace velkan
