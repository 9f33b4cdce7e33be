#include "collector_connection.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace trovik {
namespace {

constexpr char kSocketFile[] = "server.sock";
// Set by the agent (its launch.h names it too).
constexpr char kNodeMasterVariable[] = "TROVIK_NODE_MASTER";
constexpr int64_t kReconnectPeriodNs = 1'000'000'000;  // at most one connect attempt a second
// Well above twice kMaxSend, so that one send always fits one socket buffer.
constexpr int kSendBuffer = 128 * 1024;

// Reads an unsigned decimal number at `text`, leaving `text` after it; false when there
// is none.
bool read_number(const char*& text, unsigned long long& value) {
  if (*text < '0' || *text > '9') return false;
  value = 0;
  while (*text >= '0' && *text <= '9') value = value * 10 + static_cast<unsigned long long>(*text++ - '0');
  return true;
}

// The start time of `pid` (field 22 of /proc/PID/stat, clock ticks after boot).
bool start_time_of(pid_t pid, unsigned long long& start_time) {
  char path[32];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char text[1024];
  ssize_t length;
  do {
    length = ::read(fd, text, sizeof text - 1);
  } while (length < 0 && errno == EINTR);
  ::close(fd);
  if (length <= 0) return false;
  text[length] = '\0';
  // The command name, in parentheses, may hold blanks and parentheses itself.
  const char* cursor = std::strrchr(text, ')');
  if (cursor == nullptr) return false;
  ++cursor;
  for (int field = 3; field < 22; ++field) {
    while (*cursor == ' ') ++cursor;
    while (*cursor != ' ' && *cursor != '\0') ++cursor;
  }
  while (*cursor == ' ') ++cursor;
  return read_number(cursor, start_time);
}

// Whether the collector at the other end of `fd` is the node master that the rank's
// agent named in NODE_MASTER_VARIABLE ("<pid>-<start time>" of the node master's
// process). The socket's path names a rank, and a job that shares the root directory
// has that rank too: only the named process is this job's collector. Without the
// variable (a program run outside the agent) any collector is taken; a variable that
// names no process takes none.
bool is_named_node_master(int fd) {
  const char* named = std::getenv(kNodeMasterVariable);
  if (named == nullptr || *named == '\0') return true;
  unsigned long long pid = 0;
  unsigned long long start_time = 0;
  const char* cursor = named;
  if (!read_number(cursor, pid) || *cursor++ != '-' || !read_number(cursor, start_time) || *cursor != '\0') {
    return false;
  }
  ucred peer{};
  socklen_t length = sizeof peer;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) return false;
  // A listener in a pid namespace this one cannot see is reported as pid 0.
  if (peer.pid <= 0 || static_cast<unsigned long long>(peer.pid) != pid) return false;
  unsigned long long peer_start = 0;
  return start_time_of(peer.pid, peer_start) && peer_start == start_time;
}

}  // namespace

void CollectorConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool CollectorConnection::connect(int64_t now_ns) {
  if (tried_ && now_ns - last_attempt_ns_ < kReconnectPeriodNs) return false;
  tried_ = true;
  last_attempt_ns_ = now_ns;

  const char* root = std::getenv("ROOT_DIR");
  if (root == nullptr || *root == '\0') return false;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  int length = std::snprintf(address.sun_path, sizeof address.sun_path, "%s/%s", root, kSocketFile);
  if (length < 0 || static_cast<size_t>(length) >= sizeof address.sun_path) return false;

  // Non-blocking throughout: a collector with a full backlog fails the attempt
  // (EAGAIN) instead of holding the writer.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  int buffer = kSendBuffer;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0 || !is_named_node_master(fd)) {
    ::close(fd);
    return false;
  }
  fd_ = fd;
  return true;
}

CollectorConnection::Sent CollectorConnection::try_send(const char* text, size_t length, int64_t now_ns) {
  if (!ready(now_ns)) return Sent::kLost;
  for (;;) {
    ssize_t sent = ::send(fd_, text, length, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent == static_cast<ssize_t>(length)) return Sent::kAll;
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Sent::kLater;
    // A part went out (which a send of one buffer's size never does) or the
    // collector is gone: what follows would be read as a new text from the
    // middle of a record, so the connection ends here.
    close();
    return Sent::kLost;
  }
}

}  // namespace trovik
