/*
 * Opens a blocking stream connection to a socket path and pushes whole messages through it; a
 * client object exists only once the connection has succeeded, so the other methods need no
 * connected check.
 */
#include "uds_client.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

namespace agent {

std::unique_ptr<UDSClient> UDSClient::connect(const std::string& path, int* error) {
  const auto fail = [&](int code) {
    if (error != nullptr) *error = code;
    return nullptr;
  };
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path that does not fit would be cut short and name another file.
  if (path.size() >= sizeof address.sun_path) return fail(ENAMETOOLONG);
  // The extra byte is the terminating NUL, for which the check above leaves room: a 107-byte path
  // exactly fills a 108-byte sun_path.
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);

  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket) return fail(errno);
  int rc;
  do {
    rc = ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  // errno is copied into the argument before `socket` is destroyed, so closing the descriptor
  // cannot change the reported code.
  if (rc != 0) return fail(errno);
  return std::unique_ptr<UDSClient>(new UDSClient(std::move(socket), path));
}

std::optional<ucred> UDSClient::peer() const {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(socket_.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return std::nullopt;
  return credentials;
}

bool UDSClient::write(const std::string& msg) {
  std::size_t sent = 0;
  while (sent < msg.size()) {
    // If 6 of 10 bytes are taken, the next round starts at offset 6 with 4 left.
    const ssize_t n = ::send(socket_.get(), msg.data() + sent, msg.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace agent
