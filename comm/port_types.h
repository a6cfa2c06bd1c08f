// The handle of an open port: the far address of its heap record, nil when closed.
#pragma once
#include "pc/memory.h"

namespace velkan {
using ComPort = pc::FarPtr;
}
