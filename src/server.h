// The node master's collector: a UNIX-domain stream socket in the work directory to
// which the node's other agents write rank-status bodies and the interception library
// writes trace and deadlock texts.
//
// The stream has no framing and nothing is ever written back. Every receive is one
// text, sorted by content: a whole JSON object with a "rank_info_list" member is a rank
// status; otherwise a text holding "operation" is cut into trace records for the
// TracePool, one holding "deadlock" is cut into deadlock records for deadlock_buffer,
// and anything else is queued whole in status_buffer.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "trace_pool.h"
#include "unique_fd.h"

namespace agent {

// The most one receive takes off a connection.
inline constexpr std::size_t RECEIVE_SIZE = 1048576;

// The most connections served at once. Each costs a thread and up to RECEIVE_SIZE of
// memory, and any process on the node can open them, so without a bound they could
// exhaust the node master's memory. A rank holds at most three (its agent's, and the
// interception library's for traces and for deadlock findings): 4096 serve 1365 ranks
// on one node. Clients beyond it wait in the listen queue until a connection closes.
inline constexpr std::size_t MAX_CONNECTIONS = 4096;

// The most undecodable receives reported on standard error in the life of the process;
// one more line says that later ones go unreported. Each report is a line in the
// launcher's output, and a writer that connects, writes a bad byte and closes, over and
// over, could otherwise fill it; the agents themselves only ever write UTF-8.
inline constexpr std::size_t MAX_DECODE_REPORTS = 1000;

class AgentServer final {
 public:
  // Binds a UNIX-domain stream socket to `server_path`, sets the file's permission bits
  // to 0600, listens (backlog 4096) and logs "Create uds server". Clients can connect from
  // then on; they are served once start() runs. Returns nullptr after an ERROR line when
  // the path does not fit a socket address (it is never truncated) or the socket cannot
  // be bound; nothing is left behind then, and `error`, when given, holds the line's text.
  //
  // The three buffers are held once for the whole process, not per server: every
  // connection, whichever server accepted it, appends to the buffers of the latest
  // successful create(). Not owned; they must outlive every connection thread, which in the
  // agent means they are never destroyed.
  //
  // start() serves at most `max_connections` connections at once (counted over every
  // server of the process); tests choose fewer.
  static std::unique_ptr<AgentServer> create(const std::string& server_path, TracePool* buffer,
                                             PendingList* status_buffer,
                                             PendingList* deadlock_buffer,
                                             std::size_t max_connections = MAX_CONNECTIONS,
                                             std::string* error = nullptr);

  // Closes the listening socket and removes the socket file if it is still this server's.
  // REQUIRES: start() is not running.
  ~AgentServer();

  // Removes the socket file, but only while the file at the path is the one this server
  // bound: once its rank has ended, a later job's node master of the same rank may have
  // taken over the work directory and bound a socket of its own there. Any thread.
  void remove_socket_file() const;

  AgentServer(const AgentServer&) = delete;
  AgentServer& operator=(const AgentServer&) = delete;

  // Accepts connections for ever, each served by RequestHandler on a detached thread of
  // its own. A failed accept is skipped. While max_connections are open it accepts no
  // more (saying so once in a WARNING) until one closes. Returns only after stop(). Call
  // from one thread (the collector thread).
  void start();

  // Makes start() return. For tests only: the agent never stops its collector. Any thread.
  void stop();

  const std::string& server_path() const { return server_path_; }

  // Blocks until no connection thread is running, counting connections that are accepted
  // while it waits. The agent calls it last, so that clients that stay connected keep the
  // node master alive. Any thread.
  static void wait_for_connections();
  // Connection threads running now. Any thread.
  static std::size_t open_connections();

  // The process-wide buffers; nullptr before the first create().
  static TracePool* buffer();
  static PendingList* status_buffer();
  static PendingList* deadlock_buffer();

 private:
  AgentServer(std::string server_path, UniqueFd listener, std::size_t max_connections, dev_t device, ino_t inode);

  // Blocks while max_connections_ are open; false once stop() has been called.
  bool wait_for_room();

  const std::string server_path_;
  const UniqueFd listener_;
  const std::size_t max_connections_;
  // The socket file as bound.
  const dev_t device_;
  const ino_t inode_;
  std::atomic<bool> stopping_{false};
};

// Reads one accepted connection until its client closes it; runs on the connection's
// own thread.
class RequestHandler final {
 public:
  explicit RequestHandler(UniqueFd connection);
  RequestHandler(const RequestHandler&) = delete;
  RequestHandler& operator=(const RequestHandler&) = delete;

  // Receives and sorts texts until the peer closes the connection, a receive holds only
  // white space, or a receive is not valid UTF-8 (reported by one line on standard
  // error, never in the log, up to MAX_DECODE_REPORTS). Closes the connection on return.
  void handle();

 private:
  UniqueFd connection_;
};

// What the collector does with the bytes of one receive: trims white space at both
// ends, checks that the rest is UTF-8 and sorts it into the process-wide buffers.
// Returns false when the receive ends its connection: it held only white space, or it
// is no UTF-8, and then `decode_error` receives why, in the words of
// describe_utf8_error() with positions counted in `bytes` as received. Any thread.
bool take_receive(std::string_view bytes, std::string& decode_error);

// Cuts a trace text at every "operation", drops empty pieces and queues each piece,
// prefixed with "operation" again, in the process-wide TracePool.
// Does nothing before the first AgentServer::create().
void handle_group_msg(std::string_view ret);

// Cuts a deadlock text at every "deadlock" (which is not kept) and queues each
// non-empty piece in the process-wide deadlock_buffer.
// Does nothing before the first AgentServer::create().
void handle_deadlock_msg(std::string_view ret);

}  // namespace agent
