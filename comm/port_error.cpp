/*
 * Holds the shared serial error word, which starts out as no error.
 */
#include "comm/port_error.h"

namespace velkan {
uint16_t LastPortError = 0;
}
