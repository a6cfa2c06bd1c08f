/*
 * Turns the command line of `velkan web` into a run of the server. It reads the options, gets the
 * token, and then either prints the address and the token or hands the options, a node hub and an
 * event loop to ServeWeb, whose result becomes the exit code. Wrong usage ends with 2 and a
 * missing token with 1; help ends with 0 before the token is looked up.
 */
#include "tools/velkan/web_command.h"

#include <csignal>
#include <cstring>
#include <iostream>
#include <string>

#include "tools/velkan/web_hub.h"
#include "tools/velkan/web_server.h"
#include "tools/velkan/web_token.h"

namespace velkan::web {

namespace {

const char* const kUsage =
    "usage: velkan web [--listen ADDRESS:PORT] [--tls-cert FILE --tls-key FILE] [--read-only]\n"
    "       velkan web --url [--listen ADDRESS:PORT] [--tls-cert FILE]\n"
    "Serves the running nodes to a browser (default 127.0.0.1:8023); the page asks for the\n"
    "token (--url prints the address and the token). A listen address that is not loopback\n"
    "needs --tls-cert and --tls-key.\n";

}  // namespace

int WebCommand(int argc, char** argv) {
  WebOptions options;
  bool urlOnly = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&](std::string& into) {
      if (i + 1 >= argc) {
        std::cerr << "velkan web: " << a << " needs a value\n" << kUsage;
        return false;
      }
      // The shared index moves on here, so the loop's own ++i then skips the value and does not
      // read it as an option.
      into = argv[++i];
      return true;
    };
    if (a == "--listen") {
      if (!value(options.listen)) return 2;
    } else if (a == "--tls-cert") {
      if (!value(options.tlsCert)) return 2;
    } else if (a == "--tls-key") {
      if (!value(options.tlsKey)) return 2;
    } else if (a == "--read-only") {
      options.readOnly = true;
    } else if (a == "--url") {
      urlOnly = true;
    } else if (a == "-h" || a == "--help") {
      std::cout << kUsage;
      return 0;
    } else {
      std::cerr << "velkan web: unknown option " << a << "\n" << kUsage;
      return 2;
    }
  }
  std::string tokenPath = TokenPath();
  std::string error;
  std::string token = LoadOrMakeToken(tokenPath, error);
  if (token.empty()) {
    std::cerr << "velkan web: " << error << "\n";
    return 1;
  }
  if (urlOnly) {
    std::cout << (options.tlsCert.empty() ? "http://" : "https://") << options.listen << "/\n"
              << token << "\n";
    return 0;
  }
  // A write to a browser that has gone must come back as an error the handlers can act on; by
  // default the signal would end the whole program.
  std::signal(SIGPIPE, SIG_IGN);
  boost::asio::io_context io;
  // Declared after io, so it is destroyed first: the hub keeps timers and descriptors on that
  // loop.
  auto hub = MakeMonitorHub(io);
  return ServeWeb(options, token, tokenPath, *hub, io);
}

}  // namespace velkan::web
