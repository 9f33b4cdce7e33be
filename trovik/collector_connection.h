// One connection of libtrovik.so to the node master's collector,
// "$ROOT_DIR/server.sock". Used by the writer thread only; never blocks.
//
// Under the agent, TROVIK_NODE_MASTER names the node master ("<pid>-<start time>"):
// a connection whose listener is another process (another job's node master, which
// owns the same rank's directory under a shared root directory) is closed again at
// once and counts as a failed connect. The check costs one getsockopt() and one read
// of /proc/PID/stat per connect.
//
// It has no destructor on purpose: it lives in static storage, and the writer
// thread may still use it while the process exits, so only close() closes it
// and otherwise the end of the process does.
#pragma once

#include <cstddef>
#include <cstdint>

namespace trovik {

// The most a single send may carry. A UNIX stream socket queues a send this small
// as one buffer, which is taken whole or not at all and reaches the collector
// whole in one receive: a record is never split between two receives.
inline constexpr size_t kMaxSend = 16 * 1024;

class CollectorConnection {
 public:
  enum class Sent { kAll, kLater, kLost };

  constexpr CollectorConnection() = default;
  CollectorConnection(const CollectorConnection&) = delete;
  CollectorConnection& operator=(const CollectorConnection&) = delete;

  // Tries to send `text` (at most kMaxSend bytes) without waiting: kAll when it
  // went out, kLater when the collector is behind and the same text should be
  // tried again, kLost when there is no collector to take it (none connected and
  // no connect allowed or possible now, or the connection broke and is closed).
  // Connects first when needed, at most once a second.
  Sent try_send(const char* text, size_t length, int64_t now_ns);

  // Whether a connection is up, connecting first when needed and allowed (at
  // most once a second).
  bool ready(int64_t now_ns) { return fd_ >= 0 || connect(now_ns); }

  // Connects now if not connected, whenever the last attempt was (at the end, when
  // there is no second to wait for the next one).
  bool ready_now(int64_t now_ns) {
    if (fd_ >= 0) return true;
    tried_ = false;
    return connect(now_ns);
  }

  // The descriptor to wait on for room to write, or -1.
  int fd() const { return fd_; }

  void close();

 private:
  bool connect(int64_t now_ns);

  int fd_ = -1;
  bool tried_ = false;
  int64_t last_attempt_ns_ = 0;
};

}  // namespace trovik
