#include "collector_connection.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace trovik {
namespace {

constexpr char kSocketFile[] = "server.sock";
constexpr int64_t kReconnectPeriodNs = 1'000'000'000;  // at most one connect attempt a second
// Well above twice kMaxSend, so that one send always fits one socket buffer.
constexpr int kSendBuffer = 128 * 1024;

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
  if (rc != 0) {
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
