// UDSClient: one connected UNIX-domain stream socket to the node master's "server.sock".
// Used by the main thread of a non-master only.
#pragma once

#include <sys/socket.h>

#include <memory>
#include <optional>
#include <string>

#include "unique_fd.h"

namespace agent {

class UDSClient {
 public:
  // Connects to `path`. Returns nullptr when the socket cannot be made or connected
  // (the socket is then closed); `error`, when given, receives the errno.
  static std::unique_ptr<UDSClient> connect(const std::string& path, int* error = nullptr);

  // Sends every byte of `msg`, repeating partial sends. No delimiter is added and the
  // connection is never re-made. Returns false on any failure; a peer that has closed
  // its end gives false, never a broken-pipe signal.
  bool write(const std::string& msg);

  const std::string& path() const { return path_; }

  // Who listens at the other end: the process that made the listening socket, its pid
  // as this process sees it (0 when it runs in a pid namespace this one cannot see).
  // Absent when the system cannot tell.
  std::optional<ucred> peer() const;

  // Closes the socket.
  ~UDSClient() = default;
  UDSClient(const UDSClient&) = delete;
  UDSClient& operator=(const UDSClient&) = delete;

 private:
  UDSClient(UniqueFd socket, std::string path) : socket_(std::move(socket)), path_(std::move(path)) {}

  UniqueFd socket_;
  std::string path_;
};

}  // namespace agent
