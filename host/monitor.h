// The node monitor: the door's local console published on a Unix socket (nodeN in the
// monitor folder) for the sysop's tools. Served from the machine's pumps and idle wait,
// never blocking it; with no client it costs one look at the socket now and then.
#pragma once
#include <poll.h>

#include <functional>
#include <string>
#include <vector>

namespace host {

// Publishes the node's console. setting: VPC_MONITOR (null for the default). A folder
// that is not safe to use, or a socket that cannot be made, publishes nothing and gives
// false with the reason for the node log; the door goes on.
bool StartMonitor(const char* setting, int node, std::string* warning);
// The line the caller is on, for the status: "tcp 203.0.113.5:51234", "pty /dev/pts/4".
void SetMonitorLineDescriber(std::function<std::string(int comPort)> describe);
// The door ended: the last screen and the end (ErrorLevel and reason) go to the clients,
// the connections close and the socket is removed.
void StopMonitor(int errorLevel, const std::string& reason);
// The socket's path, empty when nothing is published.
std::string MonitorSocketPath();
// Clients connected now (the tests and the bar's Alt+J notice ask).
int MonitorClientCount();
// Whether the door has a terminal of its own (the shell needs one, or an attached client).
void SetMonitorTerminal(bool here);
// The sysop's shell on a pty relayed to the client with the keys: the pty's slave for
// the child (-1 when no client has the keys), and the client's TERM (empty when it gave
// none). The shell outlives its client: the next to attach with the keys gets it back.
// EndShellRelay sends what is left and closes the pty.
int StartShellRelay(std::string* term = nullptr);
void EndShellRelay();

// While a line waits for its caller, before the program runs: the node is listed as
// waiting, and the wait wakes for the monitor's descriptors (added to fds) and serves
// them when one was ready.
void SetMonitorWaiting(bool waiting);
void AddMonitorDescriptors(std::vector<pollfd>& fds);
void ServeMonitorWhileWaiting();

// Sends what changed to the clients now (before the machine sleeps, say), unless the
// last batch went out a moment ago.
void FlushMonitor();

}  // namespace host
