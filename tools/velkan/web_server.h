// `velkan web`: the HTTP side. One thread: the listener, the browsers' connections and the
// nodes' sockets all wait in the same event loop; with no browser open nothing runs.
#pragma once
#include <boost/asio/io_context.hpp>
#include <string>

#include "tools/velkan/web_nodes.h"

namespace velkan::web {

struct WebOptions {
  std::string listen = "127.0.0.1:8023";
  std::string tlsCert;
  std::string tlsKey;
  bool readOnly = false;  // the page shows the nodes; keys are refused
};

// Binds, says where on standard output, and serves until SIGINT or SIGTERM. The result is
// the program's exit code; a listen address that cannot be used ends it at once with 2.
int ServeWeb(const WebOptions& options, const std::string& token, const std::string& tokenPath,
             NodeHub& hub, boost::asio::io_context& io);

// The page's JSON forms, shared with the tests' expectations.
std::string NodesJson(const std::vector<NodeView>& nodes);
// Rows of the screen that differ from before (all of them when before is null), as the
// page applies them.
std::string ScreenJson(const NodeScreen& now, const NodeScreen* before);

}  // namespace velkan::web
