// The virtual modem's outgoing calls over TCP: ATD HOST:PORT, or ATD followed by a port
// number alone for this machine.
#pragma once
#include <netdb.h>

#include <memory>
#include <string>

#include "pc/hayes_modem.h"

namespace host {

class TcpDialer : public pc::Dialer {
 public:
  std::unique_ptr<pc::OutgoingCall> Dial(const std::string& number) override;
};

// How the resolver child looks a name up: getaddrinfo, unless a test puts a slower
// stand-in in its place.
using NameLookup = int (*)(const char* name, const char* service, const addrinfo* hints,
                           addrinfo** result);
void SetNameLookup(NameLookup lookup);

// The one dialer every modem line shares.
TcpDialer& TheTcpDialer();

// HOST:PORT, [V6-ADDRESS]:PORT or a port alone (for 127.0.0.1), with dashes and
// blanks in a number left out; false when number is none of these.
bool ParseDialNumber(const std::string& number, std::string* host, int* port);

}  // namespace host
