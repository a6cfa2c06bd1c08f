// The nodes for `velkan web`, from their monitor sockets.
#pragma once
#include <boost/asio/io_context.hpp>
#include <memory>

#include "tools/velkan/web_nodes.h"

namespace velkan::web {

std::unique_ptr<NodeHub> MakeMonitorHub(boost::asio::io_context& io);

}  // namespace velkan::web
