// The door side of the benches that type at it: a kit program that says READY once its
// port is open, then echoes every key through DoorReadKey and DoorWrite until a 'q'.
#pragma once
#include "kit/kit_startup.h"
#include "kit/output/output_pipeline.h"
#include "kit/session/key_input.h"
#include "kit/session/session_startup.h"
#include "rt/exit.h"

namespace bench {

inline void EchoDoorMain() {
  velkan::StartKitModules();
  velkan::StartSession();
  // Bytes that arrive before the port is opened are not the door's: say when it listens.
  velkan::DoorWriteLn("READY");
  for (;;) {
    uint8_t key = velkan::DoorReadKey();
    if (key == 'q') break;
    velkan::DoorWrite(rt::CountedString(char(key)));
  }
  rt::Halt(0);
}

}  // namespace bench
