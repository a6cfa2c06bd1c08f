// The run-time library's pseudo-random numbers: a linear congruential generator with
// a 32-bit seed, as DOS compilers' libraries have it.
#pragma once
#include <cstdint>

namespace rt {

// The seed; 0 at start, so a program that never calls Randomize repeats its numbers.
extern uint32_t RandSeed;

// Seeds the generator from the time of day.
void Randomize();
// A number from 0 to range - 1 (0 when range is 0).
uint16_t Random(uint16_t range);

}  // namespace rt
