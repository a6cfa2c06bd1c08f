// The local terminal's key bytes, fed in pieces with quiet times between them.
#include "host/key_decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  host::KeyDecoder decoder;
  host::BiosKey key;
  size_t at = 0;
  while (at < size) {
    size_t n = 1 + data[at] % 32;
    if (n > size - at) n = size - at;
    decoder.Feed(data + at, n);
    while (decoder.Next(key)) {
    }
    if (data[at] & 0x80) decoder.Flush();
    at += n;
  }
  decoder.Flush();
  while (decoder.Next(key)) {
  }
  return 0;
}
