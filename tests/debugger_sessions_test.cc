// The rank's port for its whole life: the first launch's window read by facts (a server
// whose debugger let the rank go within it is a start), then a new session on every
// connection, one at a time, the port held in between and let go at the rank's end.
// Real lldb-server, a rank started by the attach launch, and a small gdb-remote client
// that does what a debugger does at "attach" and "detach".
#include "debugger_sessions.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "attach_launch.h"
#include "launch.h"
#include "listening_port.h"
#include "log.h"
#include "process.h"
#include "process_support.h"
#include "rank_processes.h"
#include "test_support.h"

namespace {

namespace fs = std::filesystem;
using agent::ChildProcess;
using agent::Json;
using agent::UniqueFd;

constexpr double kPatience = 30;
constexpr int kPort = agent::LLDB_SERVER_PORT_BASE;  // local rank 0

// One gdb-remote connection, as a debugger makes it.
class Debugger {
 public:
  // Connects to 127.0.0.1:`port`; check connected().
  explicit Debugger(int port) {
    fd_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    const int on = 1;
    ::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  bool connected() const { return connected_; }

  // Leaves acknowledgement mode: the server that answers holds the rank from then on.
  // False when the connection is closed or reset before any answer (not served).
  bool attach() { return send(frame("QStartNoAckMode")) && reply() == "OK" && send("+"); }
  // The pid of the process the server holds; 0 on failure.
  pid_t pid() {
    if (!send(frame("qProcessInfo"))) return 0;
    const std::string info = reply();
    const auto at = info.find("pid:");
    return at == std::string::npos ? 0 : static_cast<pid_t>(std::stol(info.substr(at + 4), nullptr, 16));
  }
  // Detaches: the rank runs on, and the server ends.
  bool detach() { return send(frame("D")) && reply() == "OK"; }
  // Continues the rank, passing on each signal it stops at (its shell's SIGCHLD), until
  // a stop reply that is no signal ("W03": it exited with status 3).
  std::string resume() {
    std::string stop = send(frame("c")) ? reply() : "";
    while (stop.size() >= 3 && stop[0] == 'T' && send(frame("C" + stop.substr(1, 2)))) stop = reply();
    return stop;
  }

 private:
  static std::string frame(const std::string& payload) {
    unsigned sum = 0;
    for (const unsigned char c : payload) sum += c;
    char checksum[3];
    std::snprintf(checksum, sizeof checksum, "%02x", sum & 0xFF);
    return "$" + payload + "#" + checksum;
  }
  bool send(const std::string& bytes) {
    return ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  // The payload of the next packet; "" when the connection ends first.
  std::string reply() {
    for (;;) {
      const auto start = pending_.find('$');
      const auto end = start == std::string::npos ? std::string::npos : pending_.find('#', start);
      if (end != std::string::npos && pending_.size() >= end + 3) {
        std::string payload = pending_.substr(start + 1, end - start - 1);
        pending_.erase(0, end + 3);
        return payload;
      }
      pollfd fd{fd_.get(), POLLIN, 0};
      if (::poll(&fd, 1, static_cast<int>(kPatience * 1000)) <= 0) return "";
      char buffer[4096];
      const ssize_t n = ::recv(fd_.get(), buffer, sizeof buffer, 0);
      if (n <= 0) return "";
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  UniqueFd fd_;
  bool connected_ = false;
  std::string pending_;
};

struct Posted {
  Json port;
  std::string msg;
  int status;
};

// A rank launched as the agent launches it (the real lldb-server attached to it), and
// its sessions served on a thread of their own, as the main thread serves them.
class DebuggerSessionsTest : public testing::Test {
 protected:
  void SetUp() override {
    if (std::string(LLDB_SERVER).empty()) GTEST_SKIP() << "lldb-server not found";
    agent_log::reset_logging();
    fs::create_directories(root_.path() + "/rank0");
    fs::create_symlink(LLDB_SERVER, root_.path() + "/lldb-server");
    request_.work_directory = root_.path() + "/rank0";
    request_.environment = agent_test::current_environment();
    request_.window = 1;
  }
  void TearDown() override {
    if (serving_.joinable()) {
      processes_.terminate(SIGTERM, 0);
      serving_.join();
    }
  }

  // Launches `workload`; false when the launch did not start.
  bool launch(const std::vector<std::string>& workload) {
    request_.workload = workload;
    launch_ = agent::launch_attached(request_, {}, [&](std::shared_ptr<ChildProcess> child) {
      first_server_ = child;
      processes_.hold_server(child);
    });
    if (launch_.result.outcome != agent::LaunchResult::Outcome::kStarted) return false;
    processes_.launched(launch_.workload, launch_.result.workload_pid);
    return true;
  }

  void serve() {
    agent::SessionSetup setup;
    setup.lldb_server = root_.path() + "/lldb-server";
    setup.environment = request_.environment;
    setup.port = launch_.result.port;
    setup.first_port = kPort;
    setup.port_count = agent::PORT_NUM_PER_RANK;
    setup.listener = std::move(launch_.result.listener);
    setup.rank = launch_.workload;
    setup.first_server = first_server_;
    setup.first_accepted = launch_.result.accepted_debugger;
    setup.first_session_poll = 0.02;
    sessions_ = std::make_unique<agent::DebuggerSessions>(
        std::move(setup), processes_, [this](const Json& port, const std::string& msg, int status) {
          std::lock_guard<std::mutex> lock(mutex_);
          posted_.push_back({port, msg, status});
        });
    serving_ = std::thread([this] { sessions_->serve(); });
  }

  void wait_served() {
    if (serving_.joinable()) serving_.join();
  }

  std::vector<Posted> posted() {
    std::lock_guard<std::mutex> lock(mutex_);
    return posted_;
  }
  // The messages posted so far.
  std::vector<std::string> messages() {
    std::vector<std::string> texts;
    for (const Posted& post : posted()) texts.push_back(post.msg);
    return texts;
  }
  bool posted_count(std::size_t count) {
    return agent_test::eventually(kPatience, [&] { return posted().size() >= count; });
  }
  // Until the newest post says `message`.
  bool posted_last(const std::string& message) {
    return agent_test::eventually(kPatience, [&] { return !posted().empty() && posted().back().msg == message; });
  }

  pid_t rank() const { return launch_.workload->pid(); }

  agent_test::ChildSweeper sweeper_;
  agent_test::TempDir root_;
  agent::LaunchRequest request_;
  agent::AttachedLaunch launch_;
  std::shared_ptr<ChildProcess> first_server_;
  agent::RankProcesses processes_{0.2};
  std::unique_ptr<agent::DebuggerSessions> sessions_;
  std::thread serving_;
  std::mutex mutex_;
  std::vector<Posted> posted_;
};

// Detached by its first debugger, the rank runs on, and the agent holds its port:
// another job's server cannot have it, and every debugger after gets a session of its
// own with the rank's pid, one at a time; a second debugger meanwhile is turned away.
// The rank's end is posted, and the port is free from then on.
TEST_F(DebuggerSessionsTest, EveryDebuggerAfterTheFirstGetsASessionOnTheSamePort) {
  ASSERT_TRUE(launch({"/bin/sh", "-c", "while :; do sleep 0.05; done"}));
  EXPECT_TRUE(launch_.result.listener) << "the first server's socket was not taken";
  EXPECT_FALSE(launch_.result.accepted_debugger);
  serve();
  {
    Debugger first(kPort);
    ASSERT_TRUE(first.connected());
    ASSERT_TRUE(first.attach());
    EXPECT_EQ(first.pid(), rank());
    // The first server has closed its listener by now; the agent's copy still listens.
    ASSERT_TRUE(posted_count(1));
    EXPECT_EQ(posted().front().msg, agent::HELD_MESSAGE);
    Debugger second(kPort);
    EXPECT_FALSE(second.connected() && second.attach()) << "a second debugger was served beside the first";
    EXPECT_TRUE(first.detach());
  }
  ASSERT_TRUE(posted_count(2));
  EXPECT_EQ(posted()[1].msg, agent::ATTACHABLE_MESSAGE);
  EXPECT_EQ(posted()[1].port, kPort);
  EXPECT_TRUE(agent_test::eventually(kPatience, [&] { return agent_test::process_state(rank()) == 'S'; }))
      << agent_test::process_state(rank());
  EXPECT_EQ(agent_test::tracer_of(rank()), 0);

  // No other server can take the port while the rank lives.
  EXPECT_EQ(agent::listening_on_port(::getpid(), kPort), agent::PortHolding::kListening);
  const agent_test::RunResult other =
      agent_test::run_command({LLDB_SERVER, "g", "0.0.0.0:" + std::to_string(kPort), "--", "/bin/true"}, kPatience);
  EXPECT_NE(other.output.find("Address already in use"), std::string::npos) << other.output;

  // A connection that closes without a word (a check that the port is served) gets no
  // session: the rank is never stopped for it.
  { ASSERT_TRUE(Debugger(kPort).connected()); }
  EXPECT_FALSE(agent_test::eventually(0.5, [&] { return agent_test::tracer_of(rank()) != 0; }));
  EXPECT_EQ(posted().size(), 2u);
  EXPECT_EQ(sessions_->sessions(), 0);

  for (int session = 1; session <= 3; ++session) {
    SCOPED_TRACE(session);
    {
      Debugger debugger(kPort);
      ASSERT_TRUE(debugger.connected());
      ASSERT_TRUE(debugger.attach());
      EXPECT_EQ(debugger.pid(), rank());
      EXPECT_NE(agent_test::tracer_of(rank()), 0);
      EXPECT_EQ(agent_test::process_state(rank()), 't');  // stopped, as any attach does
      Debugger meanwhile(kPort);
      EXPECT_FALSE(meanwhile.connected() && meanwhile.attach()) << "served beside a session";
      EXPECT_TRUE(debugger.detach());
    }  // the server ends once its debugger has closed the connection
    ASSERT_TRUE(posted_count(2 + 2 * static_cast<std::size_t>(session)));
    EXPECT_TRUE(agent_test::eventually(kPatience, [&] { return agent_test::tracer_of(rank()) == 0; }));
  }
  EXPECT_EQ(sessions_->sessions(), 3);
  EXPECT_TRUE(agent_test::eventually(kPatience, [&] { return agent_test::process_state(rank()) == 'S'; }));

  ::kill(rank(), SIGKILL);
  wait_served();
  const std::vector<Posted> all = posted();
  ASSERT_EQ(all.size(), 9u);
  for (std::size_t i = 2; i + 1 < all.size(); i += 2) {
    EXPECT_EQ(all[i].msg, agent::HELD_MESSAGE);
    EXPECT_EQ(all[i + 1].msg, agent::ATTACHABLE_MESSAGE);
  }
  EXPECT_EQ(all.back().status, 2);
  EXPECT_EQ(all.back().port, "");
  EXPECT_EQ(all.back().msg, "The rank's program (pid " + std::to_string(rank()) + ") was killed by signal 9 (Killed).");
  EXPECT_EQ(agent::listening_on_port(::getpid(), kPort), agent::PortHolding::kNotListening);
  EXPECT_FALSE(Debugger(kPort).connected()) << "the port is still served after the rank's end";
}

// A debugger that lets the rank go inside the launch window: the server has ended by its
// window's end, but it had accepted a debugger and exited with status 0, and the rank is
// alive: a started launch, whose port the agent holds on, and the rank runs.
TEST_F(DebuggerSessionsTest, ALetGoInsideTheWindowIsAStartedLaunch) {
  request_.window = 3;
  std::thread release([&] {
    // As soon as the server listens, as a fast release_ranks does.
    agent_test::eventually(kPatience, [&] {
      Debugger early(kPort);
      return early.connected() && early.attach() && early.detach();
    });
  });
  const bool started = launch({"/bin/sh", "-c", "while :; do sleep 0.05; done"});
  release.join();
  ASSERT_TRUE(started) << launch_.result.message;
  EXPECT_TRUE(launch_.result.accepted_debugger);
  EXPECT_TRUE(first_server_->reaped());
  EXPECT_EQ(launch_.result.port, kPort);
  serve();
  ASSERT_TRUE(posted_count(1));
  EXPECT_EQ(posted().front().msg, agent::ATTACHABLE_MESSAGE);
  EXPECT_TRUE(agent_test::eventually(kPatience, [&] { return agent_test::process_state(rank()) == 'S'; }))
      << agent_test::process_state(rank());
  Debugger again(kPort);
  ASSERT_TRUE(again.connected());
  ASSERT_TRUE(again.attach());
  EXPECT_EQ(again.pid(), rank());
  EXPECT_TRUE(again.detach());
}

// A rank that ends while a debugger holds it: its session server tells the debugger and
// ends, the rank's end is posted with its exit status, the port is let go. After SIGTERM
// (RankProcesses::terminate), a rank held by a session is killed at once, with its
// server, and the end says that the agent killed it.
class HeldRankTest : public DebuggerSessionsTest {
 protected:
  void ends_while_held(bool terminated) {
    const std::string stop = root_.path() + "/stop";
    // Spins on a shell builtin (no child, so no SIGCHLD for its debugger) until told.
    ASSERT_TRUE(launch({"/bin/sh", "-c", "while [ ! -e " + stop + " ]; do :; done; exit 3"}));
    serve();
    {
      Debugger first(kPort);
      ASSERT_TRUE(first.connected() && first.attach() && first.detach());
    }
    ASSERT_TRUE(posted_last(agent::ATTACHABLE_MESSAGE));
    Debugger debugger(kPort);
    ASSERT_TRUE(debugger.connected());
    ASSERT_TRUE(debugger.attach());
    const pid_t session_server = agent_test::tracer_of(rank());
    ASSERT_GT(session_server, 0);
    if (terminated) {
      processes_.terminate(SIGTERM, 0);
    } else {
      std::fclose(std::fopen(stop.c_str(), "w"));
      EXPECT_EQ(debugger.resume(), "W03");  // the debugger lets it run, and hears it end
    }
    wait_served();
    EXPECT_FALSE(agent_test::process_running(rank()));
    EXPECT_TRUE(agent_test::eventually(kPatience, [&] { return !agent_test::process_running(session_server); }));
    ASSERT_FALSE(posted().empty());
    EXPECT_EQ(posted().back().status, 2);
    EXPECT_EQ(posted().back().msg,
              "The rank's program (pid " + std::to_string(rank()) + ") " +
                  (terminated ? "was killed by signal 9 (Killed), by its agent as the job was ending."
                              : "exited with status 3."));
    EXPECT_FALSE(Debugger(kPort).connected());
  }
};

TEST_F(HeldRankTest, ExitsWhileADebuggerHoldsIt) { ends_while_held(false); }
TEST_F(HeldRankTest, SigtermWhileADebuggerHoldsIt) { ends_while_held(true); }

TEST(RankEndMessage, SaysHowTheRankEnded) {
  const struct {
    int returncode;
    bool by_agent;
    const char* expected;
  } cases[] = {
      {0, false, "The rank's program (pid 4711) exited with status 0."},
      {3, false, "The rank's program (pid 4711) exited with status 3."},
      {-SIGKILL, false, "The rank's program (pid 4711) was killed by signal 9 (Killed)."},
      {-SIGSEGV, false, "The rank's program (pid 4711) was killed by signal 11 (Segmentation fault)."},
      {-SIGKILL, true, "The rank's program (pid 4711) was killed by signal 9 (Killed), by its agent as the job was ending."},
      {3, true, "The rank's program (pid 4711) exited with status 3."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(agent::rank_end_message(4711, c.returncode, c.by_agent), c.expected);
  }
}

}  // namespace
