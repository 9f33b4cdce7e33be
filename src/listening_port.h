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
// Once its server listens, the agent also takes the listening socket over (a copy of
// the server's descriptor): lldb-server closes its listener as soon as it has accepted
// its debugger, and the copy keeps the very socket bound and listening, so that the port
// is never free while the rank lives (debugger_sessions.h).
//
// Reads /proc and asks the kernel; any thread.
#pragma once

#include <sys/types.h>

#include <string>

#include "unique_fd.h"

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

// True when the process holds a TCP connection on local port `port` (one its listener
// accepted, open or closed by the peer only): a debugger server that has accepted its
// debugger. False also when it cannot be told.
bool connected_on_port(pid_t pid, int port);

// A server's listening socket, taken over by this process.
struct TakenListener {
  UniqueFd socket;       // this process's copy, close-on-exec; invalid when none was taken
  int server_fd = -1;    // the descriptor's number in the server
  unsigned long long inode = 0;

  explicit operator bool() const { return socket.valid(); }
  // True while process `pid` still holds the socket at `server_fd`: a debugger server
  // that has not closed it, which lldb-server does once it has accepted a debugger.
  bool held_by(pid_t pid) const;
};

// A listening TCP socket of this process's own on every address at `port`, made as
// lldb-server makes one (SO_REUSEADDR, a backlog of 5): for the port of a server that has
// closed its listener. Invalid, with errno, when the port is taken.
UniqueFd listen_on_port(int port);

// Copies the socket on which process `pid` listens on `port` into this process
// (pidfd_getfd; the system must let this process trace `pid`, as it lets a parent trace
// its child). Invalid, with `why`, when `pid` holds no such socket or it cannot be
// taken.
TakenListener take_listener(pid_t pid, int port, std::string* why = nullptr);

}  // namespace agent
