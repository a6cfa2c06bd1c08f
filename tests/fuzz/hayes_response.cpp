// What a modem answers, byte for byte: the kit's response reader over its UART driver,
// the answer's bytes arriving from the line, then the matching of the text it read.
#include <memory>
#include <vector>

#include "comm/comm_utils.h"
#include "comm/hayes.h"
#include "comm/modem_state.h"
#include "comm/port_driver_table.h"
#include "comm/port_services.h"
#include "comm/uart_driver.h"
#include "pc/clock.h"
#include "pc/io.h"
#include "pc/pic.h"
#include "pc/scripted_line.h"
#include "pc/uart.h"
#include "pc/uart_regs.h"
#include "tests/fuzz/fuzz_machine.h"

namespace {

using namespace velkan;

pc::ScriptedLine* line = nullptr;
ComPort port;
pc::FarPtr state;

void OpenModemPort() {
  static pc::ScriptedLine far;
  line = &far;
  // The UART paces bytes by host time: a clock only a little faster than real time lets
  // a short response wait see them arrive.
  pc::DateTime start;
  start.year = 2024;
  start.hour = 10;
  pc::StartClockAt(start, 40.0);
  InitCommUtils();
  InitPortDriverTable();
  InitUartDriver();
  InitHayesCommands();
  pc::CreateUart(pc::UartModel::u16550a, 0x3F8, pc::PicIrqLine(4), line);
  using namespace pc::uart_regs;
  pc::PortOut(0x3F8 + kLcr, kLcrDlab);
  pc::PortOut(0x3F8 + kDll, 1);
  pc::PortOut(0x3F8 + kDlm, 0);
  pc::PortOut(0x3F8 + kLcr, 0x03);
  OpenPort(port, 0, 512, 512);
  SetModemLines(port, true, true);
  CreateModemState(state, port);
}

}  // namespace

// Input: the first byte picks verbose or numeric answers and the error-correction marker's
// length; the rest is what the modem sends.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::StartMachine();
  if (line == nullptr) OpenModemPort();
  if (size == 0) return 0;
  ModemState* m = ModemRec(state);
  m->verboseResponses = data[0] & 1;
  m->errorCorrectionMarker.len = uint8_t((data[0] >> 1) % 5);
  for (int i = 0; i < m->errorCorrectionMarker.len; ++i)
    m->errorCorrectionMarker.data[i] = "/REL"[i];
  FlushInput(port);
  line->QueueRx(std::vector<uint8_t>(data + 1, data + size));
  // Each read takes one answer line; a few lines at most, each with a short wait.
  for (int i = 0; i < 8 && (line->RxPending() > 0 || InputCount(port) > 0); ++i) {
    rt::CountedString text;
    int16_t code = 0;
    ReadResponseLine(state, text, code, 2);
    MatchResponseText(state, text);
    ConnectSpeedOf(state, text);
  }
  ReadModemResponse(state, 1);
  SpeedOfCodeValue(uint16_t(data[0] * 257));
  return 0;
}
