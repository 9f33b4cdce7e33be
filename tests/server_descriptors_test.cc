// The collector when the process has run out of descriptors: accepting fails for a
// while, and serving goes on once descriptors are free again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "server.h"
#include "test_support.h"

namespace {

using agent::AgentServer;
using agent::UniqueFd;
using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds patience = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

UniqueFd connect_to(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  if (fd && ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    fd.reset();
  }
  return fd;
}

bool send_text(const UniqueFd& fd, const std::string& text) {
  return ::send(fd.get(), text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// Stops the collector and puts the descriptor limit back, also when an assertion fails.
class Running {
 public:
  explicit Running(AgentServer* server) : server_(server), accepting_([server] { server->start(); }) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
  }
  ~Running() {
    ::setrlimit(RLIMIT_NOFILE, &saved_);
    server_->stop();
    accepting_.join();
    AgentServer::wait_for_connections();
  }
  const rlimit& saved() const { return saved_; }

 private:
  AgentServer* server_;
  std::thread accepting_;
  rlimit saved_{};
};

TEST(AgentServer, ServesAgainOnceDescriptorsAreFree) {
  agent_test::TempDir dir;
  agent::TracePool pool(agent::BUFFER_CAPACITY);
  agent::PendingList status, deadlock;
  auto server = AgentServer::create(dir.path() + "/server.sock", &pool, &status, &deadlock);
  ASSERT_NE(server, nullptr);
  Running running(server.get());

  // One connection served while descriptors are plenty. Besides, UBSan's first check of
  // a type probes memory through a pipe, which it could not open later on.
  {
    UniqueFd zeroth = connect_to(server->server_path());
    ASSERT_TRUE(zeroth);
    ASSERT_TRUE(send_text(zeroth, "operation:zeroth"));
    ASSERT_TRUE(eventually([&] { return pool.size() == 1; }));
    EXPECT_EQ(pool.pop(), "operation:zeroth");
  }

  rlimit low = running.saved();
  low.rlim_cur = std::min<rlim_t>(low.rlim_cur, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<UniqueFd> filler;
  for (;;) {
    UniqueFd fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (!fd) break;
    filler.push_back(std::move(fd));
  }
  ASSERT_GE(filler.size(), 4u);

  // One free, for the client's socket. An accept that was already waiting holds a
  // descriptor of its own and takes the client; its next accept then finds none. An
  // accept that found none already gets one more.
  filler.pop_back();
  UniqueFd first = connect_to(server->server_path());
  ASSERT_TRUE(first);
  ASSERT_TRUE(send_text(first, "operation:first"));
  if (!eventually([&] { return pool.size() == 1; }, 500ms)) filler.pop_back();
  ASSERT_TRUE(eventually([&] { return pool.size() == 1; }));

  // The server retries meanwhile; the second descriptor freed here is the one it gets.
  filler.pop_back();
  UniqueFd second = connect_to(server->server_path());
  ASSERT_TRUE(second);
  ASSERT_TRUE(send_text(second, "operation:second"));
  filler.pop_back();
  ASSERT_TRUE(eventually([&] { return pool.size() == 2; }));
  EXPECT_EQ(pool.pop(), "operation:first");
  EXPECT_EQ(pool.pop(), "operation:second");
}

}  // namespace
