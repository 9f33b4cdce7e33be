// Whether a process holds a TCP socket that listens on a given port.
//
// A debugger server that has not ended by the end of its launch window may still be
// starting, and on a node shared by several jobs the port it was given may meanwhile
// belong to another job's server (the port ranges are the same for every job). The port
// the agent reports must be one that its own server listens on; this tells.
//
// The kernel lists the listening sockets of the process's network namespace in
// /proc/PID/net/tcp and /proc/PID/net/tcp6 with their inodes; the process holds one of
// them when a descriptor in /proc/PID/fd links to "socket:[INODE]". Nothing connects to
// the port: a gdbserver serves the first connection it accepts, which a probe would take.
//
// Reads /proc and asks the kernel; any thread.
#pragma once

#include <sys/types.h>

#include <string>

namespace agent {

enum class PortHolding {
  kListening,     // the process holds a socket listening on the port
  kNotListening,  // it holds none (or it has ended)
  kUnknown,       // /proc cannot tell (not mounted, not readable); `why` says why
};

PortHolding listening_on_port(pid_t pid, int port, std::string* why = nullptr);

// The same from /proc/PID/net/tcp and tcp6 alone, which listening_on_port() falls back to
// where the kernel has no sock_diag. Reading them walks the namespace's whole table of
// connections: about a millisecond on a node with much memory, even when it is empty.
PortHolding listening_on_port_from_proc(pid_t pid, int port, std::string* why = nullptr);

}  // namespace agent
