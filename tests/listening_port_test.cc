// Whether a process holds a socket listening on a port, told from /proc, with real
// sockets of this process and of a child.
#include "listening_port.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "child_process.h"
#include "process_support.h"
#include "unique_fd.h"

namespace {

using agent::PortHolding;
using agent::UniqueFd;

// A TCP socket of `family` bound to a port of the system's choice on every address,
// listening when `listen` says so; its port in `port`.
UniqueFd bound_socket(int family, bool listen, int& port) {
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  sockaddr_storage address{};
  socklen_t length = 0;
  if (family == AF_INET6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = in6addr_any;
    length = sizeof *in6;
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&address);
    in->sin_family = AF_INET;
    in->sin_addr.s_addr = htonl(INADDR_ANY);
    length = sizeof *in;
  }
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), length) != 0) return UniqueFd();
  if (listen && ::listen(fd.get(), 1) != 0) return UniqueFd();
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                                  : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
  return fd;
}

TEST(ListeningOnPort, TellsTheProcessThatHoldsTheListeningSocket) {
  agent_test::ChildSweeper sweeper;
  int error = 0;
  // Another process on the node: it holds none of this process's sockets.
  auto other = agent::ChildProcess::start({"/bin/sleep", "30"}, {}, &error);
  ASSERT_NE(other, nullptr) << error;

  int v4 = 0, v6 = 0, bound_only = 0;
  const UniqueFd listener4 = bound_socket(AF_INET, true, v4);
  ASSERT_TRUE(listener4.valid());
  const UniqueFd listener6 = bound_socket(AF_INET6, true, v6);
  const UniqueFd not_listening = bound_socket(AF_INET, false, bound_only);
  ASSERT_TRUE(not_listening.valid());
  int free_port = 0;
  { bound_socket(AF_INET, false, free_port); }  // closed again: nothing holds it now

  const struct {
    const char* what;
    pid_t pid;
    int port;
    PortHolding expected;
  } cases[] = {
      {"own IPv4 listener", ::getpid(), v4, PortHolding::kListening},
      {"another process's listener", other->pid(), v4, PortHolding::kNotListening},
      {"bound but not listening", ::getpid(), bound_only, PortHolding::kNotListening},
      {"nothing on the port", ::getpid(), free_port, PortHolding::kNotListening},
      {"a process that is gone", 999999999, v4, PortHolding::kNotListening},
  };
  // Asked of the kernel, and read from /proc where it cannot be asked.
  for (const auto check : {agent::listening_on_port, agent::listening_on_port_from_proc}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      EXPECT_EQ(check(c.pid, c.port, nullptr), c.expected);
    }
    if (listener6.valid()) {
      EXPECT_EQ(check(::getpid(), v6, nullptr), PortHolding::kListening);
      EXPECT_EQ(check(other->pid(), v6, nullptr), PortHolding::kNotListening);
    }
  }
  other->kill();
  other->wait();
}

}  // namespace
