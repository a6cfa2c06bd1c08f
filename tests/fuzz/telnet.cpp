// Telnet from both ends: a caller's bytes through the door's codec in pieces (the state
// carried across reads), the door's answers bounded, and any data encoded and decoded
// back to itself.
#include "host/lines/telnet.h"

#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  host::TelnetCodec server(host::TelnetPolicy::Server());
  host::TelnetCodec client(host::TelnetPolicy::Client());
  host::TelnetCodec learner(host::TelnetPolicy::Server(true));
  server.OfferWill(host::telnet::kEcho);
  learner.OfferWill(host::telnet::kCharset);
  learner.AskDo(host::telnet::kTerminalType);
  std::vector<uint8_t> out(size + 1);
  size_t at = 0;
  while (at < size) {
    size_t n = 1 + data[at] % 64;
    if (n > size - at) n = size - at;
    size_t got = server.Decode(data + at, n, out.data());
    if (got > n) abort();
    client.Decode(data + at, n, out.data());
    if (learner.Decode(data + at, n, out.data()) > n) abort();
    if (learner.RepliesWaiting() > 4096) learner.Replies().clear();
    at += n;
  }
  // What the door sends comes back unchanged through a peer's decoder.
  std::string wire;
  host::TelnetCodec::Encode(data, size, &wire);
  host::TelnetCodec peer(host::TelnetPolicy::Client());
  std::vector<uint8_t> back(wire.size() + 1);
  size_t got = peer.Decode(reinterpret_cast<const uint8_t*>(wire.data()), wire.size(), back.data());
  if (got != size || std::string(back.begin(), back.begin() + long(got)) !=
                         std::string(reinterpret_cast<const char*>(data), size)) {
    abort();
  }
  return 0;
}
