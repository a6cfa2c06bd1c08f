// The board's other nodes for the program's "who is on": each monitor socket in this
// node's monitor folder but its own asked for its status, without blocking the machine.
#pragma once
#include <string>

namespace host {

// Answers the program's queries from the folder of ownSocket (the node's own monitor
// socket, which is left out). An empty path: the board has no other nodes to show.
void StartOtherNodes(const std::string& ownSocket);

}  // namespace host
