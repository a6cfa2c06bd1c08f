// The last serial-layer error, set by every port operation and cleared on success.
#pragma once
#include <cstdint>

namespace velkan {
extern uint16_t LastPortError;
}
