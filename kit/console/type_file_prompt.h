// The sysop's Alt+T: a path typed on the status bar, and that file shown with More
// prompts.
#pragma once
#include <cstdint>

namespace velkan {

constexpr uint8_t typedPathMax = 76;

void TypeFilePrompt();

}  // namespace velkan
