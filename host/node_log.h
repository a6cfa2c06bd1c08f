// The node's log: what happened on this node, one line an event, appended to the file
// that VPC_LOG names so that several nodes and runs can share it.
#pragma once
#include <memory>
#include <string>

#include "pc/line.h"

namespace host {

// Opens the log for appending (creating it). False with the reason when it cannot be
// written: a log that silently records nothing is worse than none.
bool OpenNodeLog(const std::string& path, std::string* error);
void CloseNodeLog();
bool NodeLogOpen();

// The node the lines are written for (from the -N switch); 0 until known.
void SetLogNode(int node);
// The node a door's switches select, read as the kit reads -N: the digit after it.
int NodeFromSwitches(int argc, char** argv);

// One event: "YYYY-MM-DD HH:MM:SS node N: text". Nothing when no log is open.
void LogEvent(const std::string& text);

// The same with async-signal-safe calls only, for the ways out that skip the program's
// end (a fatal signal): one write, the text cut to fit a line of 512 bytes.
void LogEventNow(const char* text);

// An event the program reported through the machine (CP437 text).
void LogNodeEvent(const uint8_t* text, size_t n);

// What an ErrorLevel tells the BBS, in a few words.
std::string ErrorLevelMeaning(int code);
// Why the call ended, as the program said where it decided (the node-status record),
// else what the ErrorLevel tells.
std::string EndReasonText(int code);

// A line watched for the log: the caller's connection, a lost carrier and the door's
// hang-up (DTR dropped) are written as they happen. It does not own the line.
class LoggedLine : public pc::Line {
 public:
  LoggedLine(pc::Line* inner, std::string name, std::string what);

  size_t Receive(uint8_t* buf, size_t max, uint8_t* events) override;
  size_t Swallowed() const override { return inner_->Swallowed(); }
  size_t Transmit(const uint8_t* buf, size_t len) override;
  void SetSettings(const pc::LineSettings& s) override { inner_->SetSettings(s); }
  void SetOutputs(bool dtr, bool rts) override;
  pc::ModemInputs Inputs() override;
  void SetBreak(bool on) override { inner_->SetBreak(on); }
  void Pump() override;
  bool MayHaveInput() override { return inner_->MayHaveInput(); }
  void WatchInput(bool watch) override { inner_->WatchInput(watch); }
  bool InputFollowsOutput() override { return inner_->InputFollowsOutput(); }
  void AwaitCaller() override { inner_->AwaitCaller(); }

  pc::Line* Inner() { return inner_; }
  // Looks at the carrier now (after the wait for a caller, say).
  void Check();

 private:
  void Saw(bool dcd);

  pc::Line* inner_;
  std::string name_, what_;
  bool carrier_ = false;
  bool dtr_ = false;
  bool hungUp_ = false;
};

}  // namespace host
