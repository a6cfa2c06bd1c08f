// ,utf8: a caller whose terminal speaks UTF-8 rather than the PC's character set.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "pc/line.h"

namespace host {

// Turns CP437 bytes going to the caller into UTF-8 (the glyphs the local console shows),
// the caller's UTF-8 into CP437 bytes, and follows a clear-screen with a cursor home,
// which the PC's ANSI driver did by itself and today's terminals do not.
class Utf8Line : public pc::Line {
 public:
  explicit Utf8Line(std::unique_ptr<pc::Line> inner);

  size_t Receive(uint8_t* buf, size_t max, uint8_t* events) override;
  size_t Swallowed() const override { return swallowed_; }
  size_t Transmit(const uint8_t* buf, size_t len) override;
  void SetSettings(const pc::LineSettings& s) override { inner_->SetSettings(s); }
  void SetOutputs(bool dtr, bool rts) override { inner_->SetOutputs(dtr, rts); }
  pc::ModemInputs Inputs() override { return inner_->Inputs(); }
  void SetBreak(bool on) override { inner_->SetBreak(on); }
  void Pump() override;
  bool MayHaveInput() override { return inner_->MayHaveInput(); }
  void WatchInput(bool watch) override { inner_->WatchInput(watch); }
  bool InputFollowsOutput() override { return inner_->InputFollowsOutput(); }
  void AwaitCaller() override { inner_->AwaitCaller(); }

  pc::Line* Inner() { return inner_.get(); }

  // The conversions on their own, for the line and its tests.
  // Appends the caller's form of CP437 bytes to out; keeps the escape parser's state.
  void EncodeOut(const uint8_t* data, size_t n, std::string* out);
  // Decodes UTF-8 in place (the result is never longer); a sequence split across calls
  // is completed by the next call. Returns the CP437 bytes' count.
  size_t DecodeIn(uint8_t* data, size_t n, uint8_t* events);

 private:
  bool Flush();

  std::unique_ptr<pc::Line> inner_;
  size_t swallowed_ = 0;
  std::string pending_;  // converted bytes the inner line has not taken yet
  // Output: where we are in an ESC [ ... sequence, and its parameters so far.
  enum EscState : uint8_t { kText, kEsc, kCsi };
  EscState esc_ = kText;
  std::string csiParams_;
  // Input: the code point being assembled and how many continuation bytes it still needs.
  char32_t codePoint_ = 0;
  int needed_ = 0;
};

// The CP437 byte showing a Unicode character, or '?' when the PC has no such glyph.
// ASCII maps to itself.
uint8_t UnicodeToCp437(char32_t u);

}  // namespace host
