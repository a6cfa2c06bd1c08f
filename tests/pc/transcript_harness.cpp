/*
 * Reads a transcript line by line, turns each line into port accesses, line events or checks on an
 * emulated UART and PIC, and gathers the failures as text. Time comes from a clock that only the
 * wait command moves, so device events fall at the same points in each run. After each command the
 * machine is serviced and changes of interrupt lines and far ends go into a pending list.
 * Expectations remove their events from that list, and whatever is left when the next other
 * command starts, or at the end, is a failure. The machine and its clock are global, so a run
 * takes them over and puts them back when it ends.
 */
#include "transcript_harness.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "host/host_clock.h"
#include "pc/clock.h"
#include "pc/cpu.h"
#include "pc/io.h"
#include "pc/machine.h"
#include "pc/pic.h"
#include "pc/scripted_line.h"
#include "pc/uart.h"
#include "pc/uart_regs.h"

namespace vpctest {

namespace {

// Host time that moves only when the transcript waits, so that every run sees the
// same sequence of events however fast the machine running the test is.
class StepClock : public pc::HostClock {
 public:
  int64_t now = 1000000;
  int64_t MonotonicMicros() override { return now; }
  // Time of day still comes from the host; only the monotonic time is under the script's control.
  int64_t LocalMicros() override { return host::TheRealClock().LocalMicros(); }
};

struct Device {
  std::unique_ptr<pc::ScriptedLine> line;
  pc::Uart* uart = nullptr;
  // Stays -1 for a UART made with "irq-", and Collect then looks at no interrupt pin for it.
  int irq = -1;
  // What the strict log last saw of the line's far end.
  bool dtr = false, rts = false, brk = false;
  std::string settings;
};

class Runner {
 public:
  explicit Runner(const std::string& path) : path_(path) {}

  // The UARTs go first, while the scripted lines they were given by raw pointer still exist. The
  // real clock must be back before clock_ is destroyed, or the machine would keep a pointer to a
  // dead object.
  ~Runner() {
    for (auto& [base, d] : devices_) pc::DestroyUart(d.uart);
    pc::ResetMachine();
    pc::SetHostClock(&host::TheRealClock());
  }

  std::vector<std::string> Run() {
    std::ifstream in(path_);
    if (!in) return {path_ + ": cannot open"};
    pc::ResetMachine();
    pc::SetHostClock(&clock_);
    // The CPU never takes an interrupt by itself here: the script runs the INTA.
    pc::DisableInterrupts();
    std::string text;
    while (std::getline(in, text)) {
      // Counted before blank and comment lines are skipped, so the numbers in failures match the
      // file.
      ++lineNo_;
      size_t hash = text.find('#');
      if (hash != std::string::npos) text.resize(hash);
      std::istringstream words(text);
      std::vector<std::string> w;
      for (std::string s; words >> s;) w.push_back(s);
      if (w.empty()) continue;
      // Whatever happened since the last command must have been expected by now.
      if (w[0] != "expect") CheckNothingPending();
      // The order matters: the command acts, the service lets the devices react, and only then are
      // the changes logged. An unexpected event is found when the next command starts, so it is
      // reported with that later line's number.
      Command(w);
      Settle();
      Collect();
    }
    CheckNothingPending(true);
    return failures_;
  }

 private:
  std::string path_;
  int lineNo_ = 0;
  std::vector<std::string> failures_;
  StepClock clock_;
  bool picInstalled_ = false;
  std::map<uint16_t, Device> devices_;
  // Points into devices_. A std::map does not move its elements when others are added, so the
  // pointer stays good as more UARTs are created.
  Device* current_ = nullptr;
  uint16_t currentBase_ = 0;
  std::map<int, pc::IrqLine*> testDrives_;
  // The strict log: every interrupt-line and line event not yet expected.
  std::vector<std::string> pending_;
  // Last logged level, kept by IRQ and not by UART: two UARTs on one IRQ log a change of the
  // shared pin once.
  std::map<int, bool> irqLevel_;

  static std::string SettingsText(const pc::LineSettings& s) {
    return std::to_string(s.baud) + " " + std::to_string(s.dataBits) + s.parity +
           std::to_string(s.stopBits);
  }

  // Notes the changes of the UARTs' interrupt lines and of their lines' far ends.
  void Collect() {
    for (auto& [base, d] : devices_) {
      if (d.irq >= 0) {
        bool level = pc::PicInputLevel(d.irq);
        auto it = irqLevel_.find(d.irq);
        if (it == irqLevel_.end() || it->second != level) {
          irqLevel_[d.irq] = level;
          pending_.push_back("irq" + std::to_string(d.irq) + (level ? " high" : " low"));
        }
      }
      pc::ScriptedLine& line = *d.line;
      std::string at = " at " + HexText(base);
      if (line.Dtr() != d.dtr)
        pending_.push_back("line dtr " + std::string(line.Dtr() ? "on" : "off") + at);
      if (line.Rts() != d.rts)
        pending_.push_back("line rts " + std::string(line.Rts() ? "on" : "off") + at);
      if (line.BreakOn() != d.brk)
        pending_.push_back("line break " + std::string(line.BreakOn() ? "on" : "off") + at);
      std::string settings = SettingsText(line.Settings());
      if (settings != d.settings) pending_.push_back("line settings " + settings + at);
      // Remembered only after the comparisons above, so a change is logged once and the next call
      // starts from the new state.
      d.dtr = line.Dtr();
      d.rts = line.Rts();
      d.brk = line.BreakOn();
      d.settings = settings;
    }
  }

  // An expectation takes the events it speaks for.
  void Consume(const std::string& prefix) {
    pending_.erase(std::remove_if(pending_.begin(), pending_.end(),
                                  [&](const std::string& e) { return e.rfind(prefix, 0) == 0; }),
                   pending_.end());
  }

  // Bytes sent may be expected later, after the reads that let them out; by the end
  // every one must have been.
  void CheckNothingPending(bool atEnd = false) {
    Collect();
    for (const std::string& e : pending_) Fail("unexpected event: " + e);
    pending_.clear();
    if (!atEnd) return;
    // Unclaimed bytes are looked for on each UART's line, not just the selected one.
    for (auto& [base, d] : devices_)
      if (!d.line->Transmitted().empty()) {
        std::string g;
        for (uint8_t b : d.line->TakeTransmitted()) g += " " + HexText(b);
        Fail("unexpected event: line tx" + g + " at " + HexText(base));
      }
  }

  // Only records the failure; the run goes on with the next line, so one transcript can report
  // several.
  void Fail(const std::string& what) {
    failures_.push_back(path_ + ":" + std::to_string(lineNo_) + ": " + what);
  }

  static bool Hex(const std::string& s, unsigned& v) {
    try {
      size_t used = 0;
      unsigned long x = std::stoul(s, &used, 16);
      // stoul stops at the first character it can't use, so "3Fz" would pass as 3F without this
      // check. Text that is no number at all, or one too large, throws and ends in the catch.
      if (used != s.size()) return false;
      v = unsigned(x);
      return true;
    } catch (...) {
      return false;
    }
  }

  static std::string HexText(unsigned v) {
    char buf[16];
    snprintf(buf, sizeof buf, "%02X", v);
    return buf;
  }

  // A port number in hex, or a register's name at the selected UART ("lcr").
  bool Port(const std::string& s, unsigned& port) {
    static const std::map<std::string, uint16_t> kNames = {
        {"rbr", pc::uart_regs::kRbr}, {"thr", pc::uart_regs::kThr}, {"dll", pc::uart_regs::kDll},
        {"ier", pc::uart_regs::kIer}, {"dlm", pc::uart_regs::kDlm}, {"iir", pc::uart_regs::kIir},
        {"fcr", pc::uart_regs::kFcr}, {"lcr", pc::uart_regs::kLcr}, {"mcr", pc::uart_regs::kMcr},
        {"lsr", pc::uart_regs::kLsr}, {"msr", pc::uart_regs::kMsr}, {"scr", pc::uart_regs::kScr}};
    if (auto it = kNames.find(s); it != kNames.end()) {
      // A base of 0 means that no UART has been created or selected yet, so a register name has
      // nothing to be added to.
      if (!currentBase_) return false;
      port = unsigned(currentBase_ + it->second);
      return true;
    }
    return Hex(s, port);
  }

  // "2ms", "300us" in microseconds.
  static bool Duration(const std::string& s, int64_t& micros) {
    try {
      size_t used = 0;
      long long n = std::stoll(s, &used);
      // What follows the digits is the unit: "2ms" splits into 2 and "ms" and gives 2000. A bare
      // number leaves an empty unit and is refused.
      std::string unit = s.substr(used);
      if (unit == "ms")
        micros = n * 1000;
      else if (unit == "us")
        micros = n;
      else if (unit == "s")
        micros = n * 1000000;
      else
        return false;
      return true;
    } catch (...) {
      return false;
    }
  }

  // Lets the machine's service run, pumping the devices, without moving time.
  void Settle() { pc::Idle(); }

  void EnsurePic() {
    // Installing a second time would lower the drives already made, so later requests for a PIC
    // leave the first one alone.
    if (!picInstalled_) pc::InstallPic();
    picInstalled_ = true;
  }

  bool NeedLine() {
    if (current_) return true;
    Fail("no uart yet");
    return false;
  }

  // Appends the words from index from on as bytes. With no words left it succeeds and adds
  // nothing; on a bad word it reports the failure itself, so callers just return.
  bool Bytes(const std::vector<std::string>& w, size_t from, std::vector<uint8_t>& out) {
    for (size_t i = from; i < w.size(); ++i) {
      unsigned v;
      if (!Hex(w[i], v) || v > 0xFF) {
        Fail("bad byte '" + w[i] + "'");
        return false;
      }
      out.push_back(uint8_t(v));
    }
    return true;
  }

  static bool OnOff(const std::string& s, bool& v) {
    if (s == "on" || s == "high" || s == "yes")
      v = true;
    else if (s == "off" || s == "low" || s == "no")
      v = false;
    else
      return false;
    return true;
  }

  void Command(const std::vector<std::string>& w) {
    const std::string& c = w[0];
    if (c == "pic") {
      EnsurePic();
    } else if (c == "uart" && w.size() == 4) {
      CreateDevice(w);
    } else if (c == "select" && w.size() == 2) {
      unsigned base;
      // The lookup uses count because indexing the map with an unknown base would create an empty
      // device there.
      if (!Hex(w[1], base) || !devices_.count(uint16_t(base))) return Fail("no uart at " + w[1]);
      current_ = &devices_[uint16_t(base)];
      currentBase_ = uint16_t(base);
    } else if (c == "out" && w.size() >= 3) {
      unsigned port, v;
      if (!Port(w[1], port)) return Fail("bad port '" + w[1] + "'");
      for (size_t i = 2; i < w.size(); ++i) {
        // Each value is checked just before its own write, so those ahead of a bad one have
        // already reached the port.
        if (!Hex(w[i], v) || v > 0xFF) return Fail("bad value '" + w[i] + "'");
        pc::PortOut(uint16_t(port), uint8_t(v));
      }
    } else if (c == "in") {
      In(w);
    } else if (c == "irq" && w.size() == 3) {
      EnsurePic();
      int n = std::stoi(w[1]);
      bool level;
      if (n < 0 || n > 15 || !OnOff(w[2], level)) return Fail("bad irq command");
      // One drive per IRQ is made at first use and kept, so a later "low" releases the same drive
      // that "high" raised. A UART on that IRQ has its own drive, and the pin is high while either
      // is.
      if (!testDrives_.count(n)) testDrives_[n] = pc::PicIrqLine(n);
      testDrives_[n]->Set(level);
    } else if (c == "line" && w.size() >= 2) {
      LineCommand(w);
    } else if (c == "wait" && w.size() == 2) {
      int64_t micros;
      if (!Duration(w[1], micros)) return Fail("bad duration");
      Wait(micros);
    } else if (c == "expect" && w.size() >= 2) {
      Expect(w);
    } else if (c == "ack" && w.size() == 3 && w[1] == "=") {
      pc::InterruptController* ic = pc::GetInterruptController();
      if (!ic) return Fail("no interrupt controller");
      // Runs the acknowledge cycle even when INTR is low, unlike "expect int", which asks for a
      // pending interrupt first.
      CheckVector(ic->AcknowledgeInterrupt(), w[2]);
    } else {
      Fail("unknown command '" + c + "'");
    }
  }

  void CreateDevice(const std::vector<std::string>& w) {
    EnsurePic();
    pc::UartModel model;
    unsigned base;
    if (!pc::ParseUartModel(w[1], model) || !Hex(w[2], base)) return Fail("bad uart command");
    pc::IrqLine* irq = nullptr;
    if (w[3] != "irq-") {
      if (w[3].rfind("irq", 0) != 0) return Fail("bad irq '" + w[3] + "'");
      irq = pc::PicIrqLine(std::stoi(w[3].substr(3)));
    }
    Device& d = devices_[uint16_t(base)];
    d.line = std::make_unique<pc::ScriptedLine>();
    d.uart = pc::CreateUart(model, uint16_t(base), irq, d.line.get());
    if (irq) {
      d.irq = std::stoi(w[3].substr(3));
      // Starts from the pin's present level, so a level that was there before this UART is not
      // logged as its event.
      irqLevel_[d.irq] = pc::PicInputLevel(d.irq);
    }
    // A chip out of reset is where the log starts.
    d.settings = SettingsText(d.line->Settings());
    d.dtr = d.line->Dtr();
    d.rts = d.line->Rts();
    d.brk = d.line->BreakOn();
    current_ = &d;
    currentBase_ = uint16_t(base);
  }

  void In(const std::vector<std::string>& w) {
    unsigned port, want, mask = 0xFF;
    if (w.size() < 2 || !Port(w[1], port)) return Fail("bad in");
    // The read is made before the expected value is parsed, and also when none is given, because
    // reading a device register can change its state.
    uint8_t got = pc::PortIn(uint16_t(port));
    if (w.size() == 2) return;
    if (w.size() < 4 || w[2] != "=" || !Hex(w[3], want)) return Fail("bad in");
    if (w.size() == 6 && (w[4] != "mask" || !Hex(w[5], mask))) return Fail("bad mask");
    // Both sides are masked: with mask F0, a read of 43 meets an expected 41, since both become
    // 40.
    if ((got & mask) != (want & mask))
      Fail("in " + w[1] + ": got " + HexText(got) + ", expected " + HexText(want) +
           (mask != 0xFF ? " mask " + HexText(mask) : ""));
  }

  void LineCommand(const std::vector<std::string>& w) {
    if (!NeedLine()) return;
    pc::ScriptedLine& line = *current_->line;
    const std::string& c = w[1];
    bool on;
    if (c == "rx") {
      std::vector<uint8_t> bytes;
      int64_t delay = 0;
      size_t from = 2;
      if (w.size() > 3 && w[2] == "after") {
        if (!Duration(w[3], delay)) return Fail("bad duration");
        from = 4;
      }
      // The line takes its delay in whole milliseconds: "after 10ms" is 10000 microseconds here
      // and is passed as 10.
      if (Bytes(w, from, bytes)) line.QueueRx(bytes, int(delay / 1000));
    } else if ((c == "parity" || c == "framing" || c == "overrun") && w.size() == 3) {
      std::vector<uint8_t> bytes;
      if (!Bytes(w, 2, bytes)) return;
      uint8_t event = c == "parity"    ? pc::kLineParityError
                      : c == "framing" ? pc::kLineFramingError
                                       : pc::kLineOverrun;
      // The word count of 3 checked above means exactly one byte was parsed, so bytes[0] exists.
      line.QueueRxByte(bytes[0], event);
    } else if (c == "break" && w.size() == 2) {
      line.QueueBreak();
    } else if (c == "refuse") {
      line.Refuse();
    } else if (c == "accept") {
      line.Accept();
    } else if (w.size() == 3 && OnOff(w[2], on) &&
               (c == "dcd" || c == "cts" || c == "dsr" || c == "ri")) {
      if (c == "dcd") line.SetDcd(on);
      if (c == "cts") line.SetCts(on);
      if (c == "dsr") line.SetDsr(on);
      if (c == "ri") line.SetRi(on);
    } else {
      Fail("unknown line command '" + c + "'");
    }
  }

  void Wait(int64_t micros) {
    // Small steps, so that the machine's service runs as it would on a busy CPU.
    constexpr int64_t kStep = 50;
    for (int64_t done = 0; done < micros;) {
      // The last step is cut to what remains: 120 us runs as 50, 50 and 20. Collecting after each
      // step logs a pin that rises in one step and falls in a later one as two events, where one
      // look at the end would see no change.
      int64_t step = std::min(kStep, micros - done);
      clock_.now += step;
      done += step;
      pc::Service();
      Collect();
    }
  }

  void CheckVector(int got, const std::string& want) {
    if (want == "none") {
      // A negative number stands for no interrupt, both here and in the comparison below.
      if (got >= 0) Fail("interrupt " + HexText(unsigned(got)) + ", expected none");
      return;
    }
    unsigned v;
    if (!Hex(want, v)) return Fail("bad vector");
    if (got != int(v))
      Fail("interrupt " + (got < 0 ? std::string("none") : HexText(unsigned(got))) + ", expected " +
           want);
  }

  void Expect(const std::vector<std::string>& w) {
    const std::string& what = w[1];
    pc::InterruptController* ic = pc::GetInterruptController();
    bool on;
    if (what.rfind("irq", 0) == 0 && w.size() == 3 && OnOff(w[2], on)) {
      int n = std::stoi(what.substr(3));
      Collect();
      if (pc::PicInputLevel(n) != on) Fail(what + " is " + (on ? "low" : "high"));
      // Takes all logged changes of this IRQ, so one expectation of the final level covers a whole
      // pulse. The trailing space keeps "irq1" from also taking the events of "irq11".
      Consume(what + " ");
    } else if (what == "int" && w.size() == 3) {
      if (!ic) return Fail("no interrupt controller");
      // The acknowledge is not a mere look: it puts the request in service. It is therefore run
      // only when INTR is up, and -1 stands for none otherwise.
      CheckVector(ic->InterruptPending() ? ic->AcknowledgeInterrupt() : -1, w[2]);
    } else if (what == "intr" && w.size() == 3 && OnOff(w[2], on)) {
      if (!ic) return Fail("no interrupt controller");
      if (ic->InterruptPending() != on) Fail(std::string("INTR is ") + (on ? "low" : "high"));
    } else if (what == "line" && w.size() >= 3) {
      ExpectLine(w);
    } else {
      Fail("unknown expectation");
    }
  }

  void ExpectLine(const std::vector<std::string>& w) {
    if (!NeedLine()) return;
    pc::ScriptedLine& line = *current_->line;
    const std::string& what = w[2];
    bool on;
    Collect();
    std::string at = " at " + HexText(currentBase_);
    pending_.erase(std::remove_if(pending_.begin(), pending_.end(),
                                  [&](const std::string& e) {
                                    // An event must match in kind and in base: "line dtr on at
                                    // 3F8" stays pending when the selected UART is at 2F8. The
                                    // size check keeps the subtraction below from wrapping around.
                                    return e.rfind("line " + what + " ", 0) == 0 &&
                                           e.size() >= at.size() &&
                                           e.compare(e.size() - at.size(), at.size(), at) == 0;
                                  }),
                   pending_.end());
    if (what == "tx") {
      std::vector<uint8_t> want;
      // "none" is tested first because it is not hex and Bytes would report it as a bad byte; want
      // then stays empty.
      if (!(w.size() == 4 && w[3] == "none") && !Bytes(w, 3, want)) return;
      std::vector<uint8_t> got = line.TakeTransmitted();
      if (got != want) {
        std::string g;
        for (uint8_t b : got) g += " " + HexText(b);
        Fail("line tx:" + (g.empty() ? std::string(" none") : g));
      }
    } else if (what == "settings" && w.size() == 5) {
      const pc::LineSettings& s = line.Settings();
      std::string got = std::to_string(s.baud) + " " + std::to_string(s.dataBits) + s.parity +
                        std::to_string(s.stopBits);
      // Settings hold a space, as in "2400 8N1", so the script's two words are joined again to
      // compare with the same layout.
      std::string want = w[3] + " " + w[4];
      if (got != want) Fail("line settings " + got + ", expected " + want);
    } else if (w.size() == 4 && OnOff(w[3], on) &&
               (what == "dtr" || what == "rts" || what == "break")) {
      bool got = what == "dtr" ? line.Dtr() : what == "rts" ? line.Rts() : line.BreakOn();
      if (got != on) Fail("line " + what + " is " + (got ? "on" : "off"));
    } else if (what == "pending" && w.size() == 4) {
      // Read as decimal, unlike the bytes and ports.
      size_t want = std::stoul(w[3]);
      if (line.RxPending() != want)
        Fail("line pending " + std::to_string(line.RxPending()) + ", expected " + w[3]);
    } else {
      Fail("unknown line expectation");
    }
  }
};

}  // namespace

// The result is built before the temporary Runner is destroyed, so the caller gets the failures
// with the machine already reset and the real clock back.
std::vector<std::string> RunTranscript(const std::string& path) {
  return Runner(path).Run();
}

}  // namespace vpctest
