// Runs a device transcript: a short script of port writes and reads, line events
// and expectations about interrupt lines and the line's far end.
//
//   # comment
//   pic                          the two 8259As as the BIOS leaves them
//   uart 16550a 3F8 irq4         the PIC and a UART on a scripted line (irq- for none)
//   select 2F8                   the UART (and line) that line commands talk to
//   out 3F9 0F [..]              port writes, in order
//   out lcr 83                   ... a register of the selected UART by its name
//   in 3F8 = 41 [mask F0]        a port read and its expected value
//   in 3F8                       a read whose value does not matter
//   irq 3 high|low               a test device's drive on IRQ 3
//   line rx 41 42                bytes arriving now
//   line rx after 10ms 41        ... after that much host time
//   line parity|framing|overrun 41, line break
//   line dcd|cts|dsr|ri on|off, line refuse, line accept
//   wait 2ms | wait 300us        host time passes
//   expect irq4 high|low         the PIC's input pin
//   expect int 0C | expect int none       INTR and the INTA cycle's vector
//   expect intr yes|no           INTR only (the CPU starts an INTA when yes)
//   ack = 0F | ack = none        the INTA cycle alone
//   expect line tx 41 42 | expect line tx none   what went out since the last check
//   expect line settings 2400 8N1
//   expect line dtr|rts|break on|off
//   expect line pending 3        bytes the UART has not taken from the line
//
// The log is strict: every change of a UART's interrupt line and of its line's far end
// (DTR, RTS, break, settings) must be expected before the next command that is not an
// expectation, and every byte sent by the end, or the transcript fails with the
// unexpected event.
//
// Numbers are hexadecimal except times, speeds and counts.
#pragma once
#include <string>
#include <vector>

namespace vpctest {

// Runs the file and returns its failures, each "file:line: what".
std::vector<std::string> RunTranscript(const std::string& path);

}  // namespace vpctest
