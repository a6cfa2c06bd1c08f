#include "host/lines/utf8_line.h"

#include <algorithm>
#include <unordered_map>

#include "host/cp437.h"

namespace host {

namespace {

constexpr size_t kChunk = 256;
constexpr size_t kMaxCsiParams = 16;

const std::unordered_map<char32_t, uint8_t>& GlyphBytes() {
  static const std::unordered_map<char32_t, uint8_t> map = [] {
    std::unordered_map<char32_t, uint8_t> m;
    for (int c = 0x80; c <= 0xFF; ++c) m.emplace(Cp437ToUnicode(uint8_t(c)), uint8_t(c));
    return m;
  }();
  return map;
}

}  // namespace

uint8_t UnicodeToCp437(char32_t u) {
  if (u < 0x80) return uint8_t(u);
  auto it = GlyphBytes().find(u);
  return it == GlyphBytes().end() ? uint8_t('?') : it->second;
}

Utf8Line::Utf8Line(std::unique_ptr<pc::Line> inner) : inner_(std::move(inner)) {}

void Utf8Line::EncodeOut(const uint8_t* data, size_t n, std::string* out) {
  for (size_t i = 0; i < n; ++i) {
    uint8_t c = data[i];
    // Control codes stay control codes: the glyphs the PC draws for them are only
    // for its own screen.
    if (c < 0x80) {
      out->push_back(char(c));
    } else {
      *out += Cp437ToUtf8(c);
    }
    switch (esc_) {
      case kText:
        if (c == 0x1B) esc_ = kEsc;
        break;
      case kEsc:
        if (c == '[') {
          esc_ = kCsi;
          csiParams_.clear();
        } else {
          esc_ = c == 0x1B ? kEsc : kText;
        }
        break;
      case kCsi:
        if (c >= 0x40 && c <= 0x7E) {
          if (c == 'J' && csiParams_ == "2") *out += "\x1b[H";
          esc_ = kText;
        } else if (c == 0x1B) {
          esc_ = kEsc;
        } else if (csiParams_.size() < kMaxCsiParams) {
          csiParams_.push_back(char(c));
        }
        break;
    }
  }
}

size_t Utf8Line::DecodeIn(uint8_t* data, size_t n, uint8_t* events) {
  size_t out = 0;
  for (size_t i = 0; i < n; ++i) {
    uint8_t c = data[i];
    uint8_t ev = events ? events[i] : 0;
    auto emit = [&](uint8_t b) {
      data[out] = b;
      if (events) events[out] = ev;
      ++out;
    };
    if (needed_ > 0) {
      if ((c & 0xC0) == 0x80) {
        codePoint_ = (codePoint_ << 6) | (c & 0x3F);
        if (--needed_ == 0) emit(UnicodeToCp437(codePoint_));
        continue;
      }
      // A sequence cut short: what it was cannot be known, so it is dropped and this
      // byte starts afresh.
      needed_ = 0;
    }
    if (c < 0x80) {
      emit(c);
    } else if ((c & 0xE0) == 0xC0) {
      codePoint_ = c & 0x1F;
      needed_ = 1;
    } else if ((c & 0xF0) == 0xE0) {
      codePoint_ = c & 0x0F;
      needed_ = 2;
    } else if ((c & 0xF8) == 0xF0) {
      codePoint_ = c & 0x07;
      needed_ = 3;
    } else {
      // Not UTF-8 at all (a terminal that sends the PC's bytes after all): taken as it is.
      emit(c);
    }
  }
  return out;
}

bool Utf8Line::Flush() {
  while (!pending_.empty()) {
    size_t n = inner_->Transmit(reinterpret_cast<const uint8_t*>(pending_.data()), pending_.size());
    if (n == 0) return false;
    pending_.erase(0, n);
  }
  return true;
}

void Utf8Line::Pump() {
  inner_->Pump();
  Flush();
}

size_t Utf8Line::Receive(uint8_t* buf, size_t max, uint8_t* events) {
  // One read even when it ends inside a character: a caller sending only the starts of
  // characters must not keep the machine from its other work.
  size_t n = inner_->Receive(buf, max, events);
  size_t got = DecodeIn(buf, n, events);
  swallowed_ = inner_->Swallowed() + (n - got);
  return got;
}

size_t Utf8Line::Transmit(const uint8_t* buf, size_t len) {
  if (!Flush()) return 0;
  size_t take = std::min(len, kChunk);
  EncodeOut(buf, take, &pending_);
  Flush();
  return take;
}

}  // namespace host
