/*
 * Runs the initialisers of the kit's modules one after another, the communication and timer parts
 * first, then the shell, the local screen and last the door kit itself.
 */
#include "kit/kit_startup.h"

#include "comm/comm_utils.h"
#include "comm/fossil_driver.h"
#include "comm/hayes.h"
#include "comm/port_driver_table.h"
#include "comm/port_services.h"
#include "comm/tick_timer.h"
#include "comm/uart_driver.h"
#include "kit/console/ansi_console.h"
#include "kit/session/door_session.h"
#include "shell/command_launch.h"

namespace velkan {

void StartKitModules() {
  InitCommUtils();
  InitPortDriverTable();
  InitFossilDriver();
  InitUartDriver();
  InitTickTimers();
  InitPortServices();
  InitHayesCommands();
  InitShell();
  InitLocalScreen();
  InitDoorKit();
}

}  // namespace velkan
