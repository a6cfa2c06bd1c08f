// The system BIOS pieces outside video and keyboard: the model byte and system
// configuration (INT 15h C0h), the multitasker idle calls (INT 15h AX=1000h, INT 2Fh
// AX=1680h), the equipment word (INT 11h), the memory size (INT 12h) and the COM
// port table in the BIOS data area.
#pragma once
#include <cstdint>

#include "pc/cpu.h"

namespace pc {

enum class MachineKind : uint8_t { kAt, kPs2 };

// Writes the model byte and the configuration table, fills the BIOS data area's
// equipment word and memory size and points INT 11h, 12h, 15h and 2Fh at the BIOS.
// An AT answers INT 15h C0h too, as AT BIOSes from 1986 on do.
void InstallBios(MachineKind kind);

// The COM1..COM4 base words at 0040:0000 (0 for none) and the serial port count in
// the equipment word.
void SetBiosComPorts(const uint16_t bases[4]);

// Calls whatever a saved vector pointed at, as a chained handler's far jump to the
// previous owner does: a handler for INT 2Fh (XMS) or INT 15h saves GetVector first,
// installs itself, and passes the functions it does not own on with this.
void ChainTo(FarPtr previous, Registers& r);

}  // namespace pc
