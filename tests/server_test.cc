#include "server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log.h"
#include "test_support.h"
#include "unique_fd.h"

namespace {

using agent_test::read_file;

using agent::AgentServer;
using agent::PendingList;
using agent::TracePool;
using namespace std::chrono_literals;

// Upper bound for waits that should succeed, generous for slow machines; a passing test does not
// spend it. Checks that something does not happen use short fixed times of their own.
constexpr auto PATIENCE = 20s;

// Polls `condition` until it holds or PATIENCE has passed.
bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
  // The condition is tested before the clock, so one that already holds succeeds without a sleep.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Empties the pool oldest first. The size is asked before each pop, so the loop ends without
// popping from an empty pool.
std::vector<std::string> drain(TracePool& pool) {
  std::vector<std::string> out;
  while (pool.size() > 0) out.push_back(pool.pop());
  return out;
}

// Empties the list newest first, the reverse of the pool's order, which is why expected deadlock
// and status records are written down backwards. An empty result from take() ends the loop.
std::vector<std::string> drain(PendingList& list) {
  std::vector<std::string> out;
  while (auto text = list.take()) out.push_back(*text);
  return out;
}

// One client connection, as another agent or the interception library holds it.
class Client {
 public:
  // A socket or connect that fails is only recorded in connected_, so tests assert connected()
  // before they rely on the connection.
  explicit Client(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // At most 107 of the 108 bytes of sun_path are copied on Linux. The zeroed structure supplies
    // the terminator, so the longest path that fits still arrives whole.
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    connected_ = fd_.valid() &&
                 ::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  bool connected() const { return connected_; }

  // Loops because a stream socket may take only part of the bytes, and retries after a signal.
  // MSG_NOSIGNAL turns a write to a connection the server has closed into a false result; without
  // it SIGPIPE would end the test program. Empty input sends nothing and returns true.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // True once the server has closed its end (the server never writes).
  bool closed_by_server() {
    const auto deadline = std::chrono::steady_clock::now() + PATIENCE;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_.get(), POLLIN, 0};
      // Polls in slices of 100 ms so that the deadline is looked at again. Once the socket is
      // readable the answer is final: recv gives 0 at the end of the stream, while a byte or an
      // error gives false.
      if (::poll(&p, 1, 100) > 0) {
        char byte;
        return ::recv(fd_.get(), &byte, 1, MSG_DONTWAIT) == 0;
      }
    }
    return false;
  }

  // Ends the client's writing and waits until the server has read everything, queued
  // it and closed the connection.
  bool finish() {
    ::shutdown(fd_.get(), SHUT_WR);
    // Only the writing half was shut down. The reading half must stay open, since the server's
    // close is observed through it.
    return closed_by_server();
  }

  void close() { fd_.reset(); }

 private:
  agent::UniqueFd fd_;
  bool connected_ = false;
};

// A started collector in a fresh directory, with its own buffers. Clients must be
// closed before it is destroyed: it waits for every connection thread.
class Collector {
 public:
  // create() already binds and listens, so clients may connect before the accept thread runs.
  // start() blocks while it accepts, hence the thread. When create() gives null no thread is
  // started, and tests must assert running() first.
  Collector() : pool_(agent::BUFFER_CAPACITY) {
    server_ = AgentServer::create(path(), &pool_, &status_, &deadlock_);
    if (server_) accept_thread_ = std::thread([this] { server_->start(); });
  }
  // The order matters: stop() lets start() return, which lets the join finish, and only then are
  // the connection threads awaited. Those threads write into the buffers below, so they must be
  // gone before the members are destroyed. A client still open in the test would hold this up.
  ~Collector() {
    if (server_) {
      server_->stop();
      accept_thread_.join();
    }
    AgentServer::wait_for_connections();
  }

  bool running() const { return server_ != nullptr; }
  std::string path() const { return dir_.path() + "/server.sock"; }
  const std::string& dir() const { return dir_.path(); }
  TracePool& pool() { return pool_; }
  PendingList& status() { return status_; }
  PendingList& deadlock() { return deadlock_; }

  // Sends `text` as the only write of a connection and waits until the server has
  // dealt with it.
  void send_alone(std::string_view text) {
    // Since the server closes only after dealing with the bytes, callers can drain the buffers
    // right away. A failing ASSERT here leaves this helper only, not the test that called it.
    Client client(path());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(text));
    ASSERT_TRUE(client.finish());
  }

 private:
  // Members are destroyed from the last to the first: the server goes before the buffers it holds
  // pointers to, and the directory with the socket file goes last.
  agent_test::TempDir dir_;
  TracePool pool_;
  PendingList status_, deadlock_;
  std::unique_ptr<AgentServer> server_;
  std::thread accept_thread_;
};

// Logging into a file of the test's own, undone afterwards.
class LogFile {
 public:
  // Logging is reset first so that settings left by earlier tests do not carry over into this
  // file.
  explicit LogFile(bool debug) {
    agent_log::reset_logging();
    agent_log::config_logging(path(), debug);
  }
  // Runs before dir_ is destroyed, so the logger lets go of the file before its directory is
  // removed.
  ~LogFile() { agent_log::reset_logging(); }
  std::string path() const { return dir_.path() + "/agent.log"; }
  std::string text() const { return read_file(path()); }

 private:
  agent_test::TempDir dir_;
};

// Both status bodies carry a keyword inside a JSON value, "deadlock" in the task name here and
// "operation" in the message below. A sorter that looked for keywords first would cut them up.
const char STATUS_DEADLOCK_TASK[] =
    R"({"task_name": "deadlock_study", "rank_info_list": [{"port": 10040, "rank": 1, "pid": 812, "status": 1, "msg": ""}]})";
const char STATUS_OPERATION_MSG[] =
    R"({"task_name": "job1", "rank_info_list": [{"port": "", "rank": 2, "pid": 813, "status": 2, "msg": "operation not permitted"}]})";

// Characters of every length at offsets on both sides of 32- and 64-byte boundaries.
const std::string LONG_MIXED_TRACE = [] {
  // The index (i * 7) % 4 runs 0, 3, 2, 1, so each round of four characters takes 2 + 1 + 4 + 3 =
  // 10 bytes. Thirty rounds after the 10 bytes of "operation:" give 310 bytes, and since 10 does
  // not divide 32 or 64, the rounds meet those boundaries at varying places.
  std::string text = "operation:";
  const char* characters[] = {"\u00e9", "\u20ac", "\U0001F600", "a"};
  for (int i = 0; i < 120; ++i) text += characters[(i * 7) % 4];
  return text;
}();

// The cases fix the order of the rules. White space at the ends goes first; a whole JSON object
// with a top-level "rank_info_list" is a status. Otherwise "operation" wins over "deadlock", and
// text with neither is a status. Cutting "xoperation:a;b:coperation:d" at the keyword gives "x",
// ":a;b:c" and ":d", each put back behind "operation". Deadlock pieces lose their keyword. Empty
// pieces are dropped, so "operationoperation:a" yields one trace. Keywords are case-sensitive.
TEST(RequestHandler, SortsEachReceiveByContent) {
  struct Case {
    std::string text;
    std::vector<std::string> traces;    // oldest first
    std::vector<std::string> deadlocks; // newest first
    std::vector<std::string> statuses;  // newest first
  } cases[] = {
      {"xoperation:a;b:coperation:d", {"operationx", "operation:a;b:c", "operation:d"}, {}, {}},
      {"deadlock;rank:1deadlock;rank:2", {}, {";rank:2", ";rank:1"}, {}},
      {"operation:a;note:deadlockdeadlock;rank:1", {"operation:a;note:deadlockdeadlock;rank:1"}, {}, {}},
      {"deadlock;rank:1 operation:x", {"operationdeadlock;rank:1 ", "operation:x"}, {}, {}},
      {"operationoperation:a", {"operation:a"}, {}, {}},
      {"deadlockdeadlock;x", {}, {";x"}, {}},
      {" \n\u3000operation:a\u00a0\r\n", {"operation:a"}, {}, {}},
      {"\t deadlock;r:1\u2028 ", {}, {";r:1"}, {}},
      {"Operation:a DEADLOCK", {}, {}, {"Operation:a DEADLOCK"}},
      {" {\"a\": 1}\n", {}, {}, {"{\"a\": 1}"}},
      {"caf\u00e9", {}, {}, {"caf\u00e9"}},
      {LONG_MIXED_TRACE, {LONG_MIXED_TRACE}, {}, {}},
      // Rank-status bodies stay whole, whatever words they carry.
      {STATUS_DEADLOCK_TASK, {}, {}, {STATUS_DEADLOCK_TASK}},
      {STATUS_OPERATION_MSG, {}, {}, {STATUS_OPERATION_MSG}},
      // Only a whole JSON object with "rank_info_list" counts as one.
      {"operation not permitted", {"operation not permitted"}, {}, {}},
      {R"({"task_name": "job", "group": "operation:x"})",
       {R"(operation{"task_name": "job", "group": ")", R"(operation:x"})"}, {}, {}},
      {R"([{"rank_info_list": [], "msg": "deadlock"}])", {}, {R"("}])", R"([{"rank_info_list": [], "msg": ")"}, {}},
      {R"({"inner": {"rank_info_list": []}, "msg": "deadlock"})", {}, {R"("})", R"({"inner": {"rank_info_list": []}, "msg": ")"}, {}},
      {R"({"rank_info_list": []}{"rank_info_list": [], "msg": "deadlock"})", {},
       {R"("})", R"({"rank_info_list": []}{"rank_info_list": [], "msg": ")"}, {}},
      {R"({"rank_info_list": [], "msg": "deadlock")", {}, {R"(")", R"({"rank_info_list": [], "msg": ")"}, {}},
  };
  // The trace cut takes a different road when every record must be logged.
  for (bool debug : {false, true}) {
    // Set up before the collector and destroyed after it, so the logger stays in place for as long
    // as server threads may write to it.
    LogFile log(debug);
    Collector collector;
    ASSERT_TRUE(collector.running());
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "debug " << debug << ": " << c.text);
      collector.send_alone(c.text);
      // Draining all three buffers checks that nothing went to the wrong one and also leaves them
      // empty for the next case.
      EXPECT_EQ(drain(collector.pool()), c.traces);
      EXPECT_EQ(drain(collector.deadlock()), c.deadlocks);
      EXPECT_EQ(drain(collector.status()), c.statuses);
    }
  }
}

TEST(RequestHandler, LogsEveryRecordAtDebug) {
  LogFile log(/*debug=*/true);
  {
    // The inner block destroys the collector before the log is read, so its connection threads
    // have finished by then.
    Collector collector;
    ASSERT_TRUE(collector.running());
    testing::internal::CaptureStdout();  // the debug handler's copy
    collector.send_alone("xoperation:a;b:coperation:d");
    collector.send_alone("deadlock;rank:1deadlock;rank:2");
    testing::internal::GetCapturedStdout();
  }
  const std::string text = log.text();
  // Lines are matched exactly as the server spells them, "Recevied" included. The deadlock line
  // with no text is the empty piece in front of the first keyword: it is logged, though the
  // sorting cases show that it is not queued.
  const char* expected[] = {
      "] Create uds server\n",
      "] Original data: xoperation:a;b:coperation:d\n",
      "] Recevied trace: [operationx]\n",
      "] Recevied trace: [operation:a;b:c]\n",
      "] Recevied trace: [operation:d]\n",
      "] Original data: deadlock;rank:1deadlock;rank:2\n",
      "] deadlock_info data: \n",
      "] deadlock_info data: ;rank:1\n",
      "] deadlock_info data: ;rank:2\n",
  };
  std::size_t from = 0;
  for (const char* line : expected) {
    SCOPED_TRACE(line);
    const std::size_t at = text.find(line, from);
    ASSERT_NE(at, std::string::npos) << text;
    // Searching on from just past the last match makes the order of the lines part of the check,
    // and keeps one line in the log from satisfying two expectations.
    from = at + 1;
  }
  EXPECT_NE(text.find("[DEBUG] [processID:"), std::string::npos);
  EXPECT_NE(text.find("] [Connection-"), std::string::npos);
  EXPECT_NE(text.find("[server:handle_group_msg:"), std::string::npos);
  EXPECT_NE(text.find("[server:handle_deadlock_msg:"), std::string::npos);
}

TEST(RequestHandler, KeepsTheNewestHundredOf150Traces) {
  std::vector<std::string> records;
  for (int i = 0; i < 150; ++i) records.push_back("operation:send;rank:1;seq:" + std::to_string(i));
  std::vector<std::string> newest(records.begin() + 50, records.end());
  newest.front() += ";dropped:50";  // the rank's next record counts the 50 dropped before it
  std::string one_text;
  for (const std::string& record : records) one_text += record;

  for (bool debug : {false, true}) {
    for (bool one_write : {true, false}) {
      SCOPED_TRACE(testing::Message() << "debug " << debug << ", one write " << one_write);
      LogFile log(debug);
      testing::internal::CaptureStdout();
      {
        Collector collector;
        ASSERT_TRUE(collector.running());
        Client client(collector.path());
        ASSERT_TRUE(client.connected());
        if (one_write) {
          ASSERT_TRUE(client.send(one_text));
        } else {
          for (const std::string& record : records) ASSERT_TRUE(client.send(record));
        }
        ASSERT_TRUE(client.finish());
        EXPECT_EQ(drain(collector.pool()), newest);
      }
      testing::internal::GetCapturedStdout();
      if (debug) {
        const std::string text = log.text();
        for (const std::string& record : records) {
          EXPECT_NE(text.find("Recevied trace: [" + record + "]\n"), std::string::npos) << record;
        }
      }
    }
  }
}

TEST(RequestHandler, WhiteSpaceOnlyReceiveClosesTheConnection) {
  Collector collector;
  ASSERT_TRUE(collector.running());
  Client client(collector.path());
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send("operation:a"));
  // The first record must be queued before the white space is sent. Otherwise both could arrive in
  // one receive, where the white space would just be trimmed off the record and the connection
  // would stay open.
  ASSERT_TRUE(eventually([&] { return collector.pool().size() == 1; }));
  ASSERT_TRUE(client.send(" \n\t \r\n  "));
  EXPECT_TRUE(client.closed_by_server());
  EXPECT_TRUE(eventually([] { return AgentServer::open_connections() == 0; }));
  EXPECT_EQ(drain(collector.pool()), std::vector<std::string>{"operation:a"});
  EXPECT_EQ(collector.status().size(), 0u);
  EXPECT_EQ(collector.deadlock().size(), 0u);
}

TEST(RequestHandler, UndecodableReceiveClosesOnlyItsConnection) {
  // Positions count bytes from 0: "operation:ab" is 12 bytes long, so the bad byte after it is at
  // 12. Some sequences fail because of the range of their second byte: ED A0 would begin a
  // surrogate, F4 90 a value above U+10FFFF. C0 can start no valid character at all.
  struct Case {
    std::string bytes;
    std::string report;
  } cases[] = {
      {"operation:ab\xff" "cd", "can't decode byte 0xff in position 12: invalid start byte"},
      // The first half of a character whose second half would come in the next write.
      {"operation:caf\xc3", "can't decode byte 0xc3 in position 13: unexpected end of data"},
      {"operation:\xe2\x82", "can't decode bytes in position 10-11: unexpected end of data"},
      // Positions count in the bytes received, white space included, and a character
      // cut short by white space has a continuation byte that does not fit.
      {"  x\xc3(  ", "can't decode byte 0xc3 in position 3: invalid continuation byte"},
      {"  \x80", "can't decode byte 0x80 in position 2: invalid start byte"},
      {"operation:\xe2\x82 \n", "can't decode bytes in position 10-11: invalid continuation byte"},
      {"operation:\xe2\x82x", "can't decode bytes in position 10-11: invalid continuation byte"},
      {"\xed\xa0\x80" "deadlock", "can't decode byte 0xed in position 0: invalid continuation byte"},
      {"\xc0\xaf", "can't decode byte 0xc0 in position 0: invalid start byte"},
      // Past the blocks of ASCII that are checked at once.
      {"operation:" + std::string(190, 'a') + "\xff", "can't decode byte 0xff in position 200: invalid start byte"},
      {LONG_MIXED_TRACE + "\xf4\x90\x80\x80", "can't decode byte 0xf4 in position " +
           std::to_string(LONG_MIXED_TRACE.size()) + ": invalid continuation byte"},
  };
  LogFile log(/*debug=*/false);
  Collector collector;
  ASSERT_TRUE(collector.running());
  // Stays connected through all rounds and sends a record after each failure, which shows that a
  // bad receive ends neither the server nor other connections.
  Client bystander(collector.path());
  ASSERT_TRUE(bystander.connected());
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.report);
    Client client(collector.path());
    ASSERT_TRUE(client.connected());
    const std::string before = "operation:before" + std::to_string(round);
    ASSERT_TRUE(client.send(before));
    // Waiting here puts the bad bytes into a receive of their own. It also shows that a record
    // queued earlier on the same connection survives the failure.
    ASSERT_TRUE(eventually([&] { return collector.pool().size() == 1; }));
    testing::internal::CaptureStderr();
    ASSERT_TRUE(client.send(c.bytes));
    // The close is awaited inside the capture, because the report is expected to be on standard
    // error by the time the connection is closed.
    const bool closed = client.closed_by_server();
    const std::string stderr_text = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(closed);
    EXPECT_EQ(stderr_text, "Failed to decode data from uds client: 'utf-8' codec " + c.report + "\n");
    EXPECT_EQ(drain(collector.pool()), std::vector<std::string>{before});
    EXPECT_EQ(collector.status().size(), 0u);
    EXPECT_EQ(collector.deadlock().size(), 0u);

    const std::string after = "operation:bystander" + std::to_string(round++);
    ASSERT_TRUE(bystander.send(after));
    ASSERT_TRUE(eventually([&] { return collector.pool().size() == 1; }));
    EXPECT_EQ(drain(collector.pool()), std::vector<std::string>{after});
  }
  bystander.close();
  EXPECT_TRUE(eventually([] { return AgentServer::open_connections() == 0; }));
  // Decode failures are reported on standard error and must leave no line in the log file.
  EXPECT_EQ(log.text().find("decode"), std::string::npos) << log.text();
}

// Long runs of ASCII are checked in blocks; a bad byte must be found in any place of one.
TEST(RequestHandler, FindsAnUndecodableByteAtEveryOffset) {
  Collector collector;
  ASSERT_TRUE(collector.running());
  for (std::size_t offset = 0; offset < 140; ++offset) {
    SCOPED_TRACE(offset);
    std::string text(offset, 'a');
    // The text is 141 bytes long in each round: the offset, one bad byte, then 140 minus the
    // offset. Only the place of the bad byte changes, and the offsets reach beyond two spans of 64
    // bytes.
    text += "\x80" + std::string(140 - offset, 'b');
    Client client(collector.path());
    ASSERT_TRUE(client.connected());
    testing::internal::CaptureStderr();
    ASSERT_TRUE(client.send(text));
    // Ends either way: the server rejects the text, or reads to the end and queues it.
    const bool finished = client.finish();
    const std::string stderr_text = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(finished);
    EXPECT_EQ(stderr_text, "Failed to decode data from uds client: 'utf-8' codec can't decode byte 0x80 "
                           "in position " + std::to_string(offset) + ": invalid start byte\n");
  }
  // Text without a keyword would have been queued as a status, so an empty list shows that none of
  // the rejected texts got through, even in part.
  EXPECT_EQ(collector.status().size(), 0u);
}

// A writer that sends bad bytes over and over gets MAX_DECODE_REPORTS lines on standard
// error and one that says the rest go unreported. Run in a child process of its own,
// whose count of reports starts at 0, with standard error in a file.
TEST(RequestHandler, ReportsAtMostSoManyUndecodableReceives) {
  agent_test::TempDir dir;
  const std::string err_path = dir.path() + "/stderr";
  const pid_t pid = ::fork();
  // The child leaves through _exit, so it does not run the test program's exit handlers or go on
  // with further tests. The codes 3, 4 and 5 tell the parent whether the redirection, the
  // collector or a client failed.
  if (pid == 0) {
    const int fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0) ::_exit(3);
    bool all_closed = true;
    {
      Collector collector;
      if (!collector.running()) ::_exit(4);
      for (std::size_t i = 0; i < agent::MAX_DECODE_REPORTS + 5; ++i) {
        Client client(collector.path());
        // all_closed stands last so that the client's calls still run after an earlier round has
        // failed; put first, it would cut them short and change the number of reports.
        all_closed = client.connected() && client.send("\xff") && client.closed_by_server() && all_closed;
      }
    }
    ::_exit(all_closed ? 0 : 5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  std::istringstream lines(read_file(err_path));
  std::vector<std::string> said;
  for (std::string line; std::getline(lines, line);) said.push_back(line);
  // Five receives went beyond the limit, yet together they add a single line.
  ASSERT_EQ(said.size(), agent::MAX_DECODE_REPORTS + 1);
  EXPECT_EQ(said.front(), "Failed to decode data from uds client: 'utf-8' codec can't decode byte 0xff in position 0: "
                          "invalid start byte");
  EXPECT_EQ(said[agent::MAX_DECODE_REPORTS - 1], said.front());
  EXPECT_EQ(said.back(), "Failed to decode data from uds client 1000 times; later failures are not reported.");
}

// Half the clients write deadlock records, half trace records, each record in a write
// of its own, all at once.
TEST(RequestHandler, ManyClientsAtOnce) {
  constexpr int CLIENTS = 16, RECORDS = 200;
  Collector collector;
  ASSERT_TRUE(collector.running());
  std::vector<std::thread> clients;
  // Client threads count their failures instead of asserting, since a fatal assertion in a thread
  // would return from that thread's function only. The test thread checks the sum after the joins.
  std::atomic<int> failures{0};
  for (int c = 0; c < CLIENTS; ++c) {
    clients.emplace_back([&, c] {
      Client client(collector.path());
      if (!client.connected()) {
        failures.fetch_add(1);
        return;
      }
      // Even clients write deadlock records and odd ones traces, so the parity of the client
      // number later shows whether a record reached the right buffer.
      const std::string keyword = c % 2 == 0 ? "deadlock" : "operation";
      for (int i = 0; i < RECORDS; ++i) {
        if (!client.send(keyword + ";client:" + std::to_string(c) + ";n:" + std::to_string(i) + ";")) {
          failures.fetch_add(1);
        }
      }
      if (!client.finish()) failures.fetch_add(1);
    });
  }
  for (std::thread& t : clients) t.join();
  ASSERT_EQ(failures.load(), 0);

  // "<keyword>;client:C;n:I;" gives C and I.
  const auto parse = [](const std::string& record, int& client, int& n) {
    // The pattern %*[^;] skips the keyword but needs at least one character to match. Deadlock
    // records are queued without their keyword, so the caller puts it back before parsing.
    return std::sscanf(record.c_str(), "%*[^;];client:%d;n:%d;", &client, &n) == 2;
  };
  std::map<int, std::vector<int>> deadlocks;
  for (const std::string& record : drain(collector.deadlock())) {
    int client, n;
    ASSERT_TRUE(parse("deadlock" + record, client, n)) << record;
    deadlocks[client].push_back(n);
  }
  // None of the 8 * 200 = 1600 deadlock records may be lost, whereas of the 1600 traces only the
  // pool's capacity is kept.
  ASSERT_EQ(deadlocks.size(), static_cast<std::size_t>(CLIENTS / 2));
  for (auto& [client, ns] : deadlocks) {
    SCOPED_TRACE(client);
    EXPECT_EQ(client % 2, 0);
    // Taken newest first: every record once, in reverse order of sending.
    std::vector<int> expected;
    for (int i = RECORDS - 1; i >= 0; --i) expected.push_back(i);
    EXPECT_EQ(ns, expected);
  }

  const std::vector<std::string> traces = drain(collector.pool());
  EXPECT_EQ(traces.size(), agent::BUFFER_CAPACITY);
  // Highest number seen so far for each client. Which traces remain depends on how the threads
  // interleaved, so gaps and missing clients are allowed; within one client the numbers must still
  // rise from oldest to newest.
  std::map<int, int> last;
  for (const std::string& record : traces) {
    int client, n;
    ASSERT_TRUE(parse(record, client, n)) << record;
    EXPECT_EQ(client % 2, 1) << record;
    auto [it, fresh] = last.emplace(client, n);
    if (!fresh) {
      EXPECT_GT(n, it->second) << record;
      it->second = n;
    }
  }
  EXPECT_EQ(collector.status().size(), 0u);
}

// Beyond its most connections the server accepts no more until one closes; the client
// that waited is served then, and nothing it wrote is lost.
TEST(AgentServer, ServesAtMostItsConnectionsAndLetsTheNextWaitItsTurn) {
  LogFile log(/*debug=*/false);
  agent_test::TempDir dir;
  const std::string path = dir.path() + "/server.sock";
  TracePool pool(agent::BUFFER_CAPACITY);
  PendingList status, deadlock;
  auto server = AgentServer::create(path, &pool, &status, &deadlock, /*max_connections=*/2);
  ASSERT_NE(server, nullptr);
  std::thread accepting([&] { server->start(); });
  {
    // The clients live in this block so that they are closed before the wait for connections
    // below, which would otherwise not end.
    Client first(path), second(path);
    ASSERT_TRUE(first.send("operation:first"));
    ASSERT_TRUE(second.send("operation:second"));
    ASSERT_TRUE(eventually([&] { return pool.size() == 2; }));
    const std::vector<std::string> first_two = drain(pool);
    // Compared as sets because the two connections are served at the same time and either record
    // may be queued first.
    EXPECT_EQ(std::set<std::string>(first_two.begin(), first_two.end()),
              (std::set<std::string>{"operation:first", "operation:second"}));
    Client third(path);  // waits in the listen queue
    ASSERT_TRUE(third.connected());
    ASSERT_TRUE(third.send("operation:third"));
    // Gives the server time to take the third client if it were going to. The two checks that
    // follow then show that its record is still unread and that the count has stayed at the limit.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(pool.size(), 0u);
    EXPECT_EQ(AgentServer::open_connections(), 2u);
    first.close();
    EXPECT_TRUE(eventually([&] { return pool.size() == 1; }));
    EXPECT_EQ(drain(pool), std::vector<std::string>{"operation:third"});
  }
  server->stop();
  accepting.join();
  AgentServer::wait_for_connections();
  const std::string text = log.text();
  EXPECT_NE(text.find("[WARNING]"), std::string::npos) << text;
  EXPECT_NE(text.find("] 2 connections to the uds server are open, the most it serves at once; further clients "
                      "wait until one closes.\n"),
            std::string::npos)
      << text;
}

// A node's ranks connect at once at a job's start, three connections each, before the
// collector has accepted any: a thousand connects that nobody accepts yet all succeed
// (the listen queue holds them), and each is served once accepting starts.
TEST(AgentServer, AThousandConnectsAtOnceAreAllQueued) {
  constexpr int kClients = 1000;
  agent_test::TempDir dir;
  const std::string path = dir.path() + "/server.sock";
  TracePool pool(2 * kClients);
  PendingList status, deadlock;
  auto server = AgentServer::create(path, &pool, &status, &deadlock);
  ASSERT_NE(server, nullptr);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  std::vector<agent::UniqueFd> clients;
  int refused = 0;
  for (int i = 0; i < kClients; ++i) {
    // Non-blocking, as the interception library connects: a full queue fails at once.
    agent::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    ASSERT_TRUE(fd.valid());
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      ++refused;
      continue;
    }
    const std::string record = "operation:MPI_Init;rank:" + std::to_string(i);
    ASSERT_EQ(::send(fd.get(), record.data(), record.size(), MSG_NOSIGNAL), static_cast<ssize_t>(record.size()));
    clients.push_back(std::move(fd));
  }
  EXPECT_EQ(refused, 0);
  std::thread accepting([&] { server->start(); });
  EXPECT_TRUE(eventually([&] { return pool.size() == static_cast<size_t>(kClients); })) << pool.size();
  clients.clear();
  server->stop();
  accepting.join();
  AgentServer::wait_for_connections();
}

TEST(AgentServer, SocketFileIsPrivateAndRemovedOnDestruction) {
  LogFile log(/*debug=*/false);
  agent_test::TempDir dir;
  const std::string path = dir.path() + "/server.sock";
  TracePool pool(agent::BUFFER_CAPACITY);
  PendingList status, deadlock;
  auto server = AgentServer::create(path, &pool, &status, &deadlock);
  ASSERT_NE(server, nullptr);
  EXPECT_EQ(server->server_path(), path);
  EXPECT_EQ(AgentServer::buffer(), &pool);
  EXPECT_EQ(AgentServer::status_buffer(), &status);
  EXPECT_EQ(AgentServer::deadlock_buffer(), &deadlock);
  struct stat st {};
  // lstat does not follow a symbolic link, so the path itself must be the socket.
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_NE(log.text().find("[INFO] [processID:"), std::string::npos);
  EXPECT_NE(log.text().find("] Create uds server\n"), std::string::npos);

  // Listening before start(): a client's connect succeeds and waits to be served.
  Client early(path);
  EXPECT_TRUE(early.connected());
  early.close();

  server.reset();
  EXPECT_NE(::lstat(path.c_str(), &st), 0);
  EXPECT_EQ(errno, ENOENT);
}

// Pads the name with 's' until the whole path has exactly this length. The directory and its slash
// must not be longer than that, because the subtraction is unsigned and would wrap around.
std::string path_of_length(const std::string& dir, std::size_t length) {
  std::string path = dir + "/";
  path.append(length - path.size(), 's');
  return path;
}

TEST(AgentServer, LongestPathThatFitsWorks) {
  agent_test::TempDir dir;
  // A Linux socket address has 108 bytes for the path, one of them for the terminator. The connect
  // succeeds although start() is not called, since the socket is already listening.
  const std::string path = path_of_length(dir.path(), 107);
  TracePool pool(agent::BUFFER_CAPACITY);
  PendingList status, deadlock;
  auto server = AgentServer::create(path, &pool, &status, &deadlock);
  ASSERT_NE(server, nullptr);
  Client client(path);
  EXPECT_TRUE(client.connected());
}

TEST(AgentServer, FailsWithAnErrorLineWhenTheSocketCannotBeMade) {
  struct Case {
    std::string name;
    std::function<std::string(const std::string& dir)> prepare;  // gives the path
    std::string message;  // "%p" stands for the path
    bool unprivileged;
  } cases[] = {
      {"path one byte too long", [](const std::string& d) { return path_of_length(d, 108); },
       "Failed to create uds server: socket path '%p' is 108 bytes long; a UNIX-domain socket "
       "address holds at most 107.",
       false},
      {"path far too long", [](const std::string& d) { return path_of_length(d, 300); },
       "Failed to create uds server: socket path '%p' is 300 bytes long; a UNIX-domain socket "
       "address holds at most 107.",
       false},
      {"path exists",
       [](const std::string& d) {
         std::ofstream(d + "/server.sock") << "keep me";
         return d + "/server.sock";
       },
       "Failed to create uds server at '%p': Address already in use", false},
      {"directory missing", [](const std::string& d) { return d + "/missing/server.sock"; },
       "Failed to create uds server at '%p': No such file or directory", false},
      {"directory not writable",
       [](const std::string& d) {
         ::mkdir((d + "/ro").c_str(), 0555);
         ::chmod(d.c_str(), 0755);
         return d + "/ro/server.sock";
       },
       "Failed to create uds server at '%p': Permission denied", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    agent_test::TempDir dir;
    const std::string path = c.prepare(dir.path());
    std::string message = c.message;
    // Each message must contain "%p": without it find gives npos and replace throws.
    message.replace(message.find("%p"), 2, path);
    LogFile log(/*debug=*/false);
    TracePool pool(agent::BUFFER_CAPACITY);
    PendingList status, deadlock;
    const auto create = [&] { return AgentServer::create(path, &pool, &status, &deadlock) == nullptr; };
    // Root is not held back by directory permissions, so under root this case runs as an
    // unprivileged user. Its prepare step sets the outer directory to 0755, which lets that user
    // reach the read-only one inside.
    if (c.unprivileged && ::geteuid() == 0) {
      EXPECT_EQ(agent_test::run_unprivileged(create), 0);
    } else {
      EXPECT_TRUE(create());
    }
    const std::string text = log.text();
    EXPECT_NE(text.find("[ERROR] [processID:"), std::string::npos) << text;
    EXPECT_NE(text.find("] " + message + "\n"), std::string::npos) << text;
    // The line that announces a created server must not appear when creation failed.
    EXPECT_EQ(text.find("Create uds server\n"), std::string::npos) << text;
  }
  // An existing file is left alone.
  agent_test::TempDir dir;
  const std::string path = dir.path() + "/server.sock";
  std::ofstream(path) << "keep me";
  TracePool pool(agent::BUFFER_CAPACITY);
  PendingList status, deadlock;
  testing::internal::CaptureStderr();
  EXPECT_EQ(AgentServer::create(path, &pool, &status, &deadlock), nullptr);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(read_file(path), "keep me");
}

// A rerun's node master of the same rank takes over the work directory once the last
// run's rank has ended, and binds a socket of its own at the same path; the last run's
// node master, ending later, must leave that socket alone.
TEST(AgentServer, RemovesItsSocketFileOnlyWhileTheFileIsItsOwn) {
  agent_test::TempDir dir;
  const std::string path = dir.path() + "/server.sock";
  TracePool pool(agent::BUFFER_CAPACITY);
  PendingList status, deadlock;
  auto last_run = AgentServer::create(path, &pool, &status, &deadlock);
  ASSERT_NE(last_run, nullptr);
  ASSERT_EQ(::unlink(path.c_str()), 0);  // the rerun empties the directory
  auto rerun = AgentServer::create(path, &pool, &status, &deadlock);
  ASSERT_NE(rerun, nullptr);
  struct stat bound {};
  ASSERT_EQ(::lstat(path.c_str(), &bound), 0);

  // Removal is tried twice, by this call and by the destructor, and both must notice that the path
  // now belongs to another socket.
  last_run->remove_socket_file();
  last_run.reset();
  struct stat now {};
  ASSERT_EQ(::lstat(path.c_str(), &now), 0);
  // An unchanged inode shows that the file was not replaced, and the connect below shows that the
  // rerun still listens behind it.
  EXPECT_EQ(now.st_ino, bound.st_ino);
  Client client(path);
  EXPECT_TRUE(client.connected());

  rerun.reset();
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(AgentServer, WaitForConnectionsLastsUntilEveryClientHasClosed) {
  Collector collector;
  ASSERT_TRUE(collector.running());
  // A future from std::async blocks in its destructor until the task ends. If an assertion leaves
  // the test early, the clients declared later are destroyed first, so the wait can finish instead
  // of hanging.
  std::future<void> waiting;  // declared first: the clients close before it is awaited
  Client first(collector.path());
  ASSERT_TRUE(first.connected());
  // The wait may start only once a connection is counted; with a count of zero it could return at
  // once and prove nothing.
  ASSERT_TRUE(eventually([] { return AgentServer::open_connections() == 1; }));

  waiting = std::async(std::launch::async, [] { AgentServer::wait_for_connections(); });
  Client second(collector.path());  // accepted after the wait began
  ASSERT_TRUE(second.connected());
  ASSERT_TRUE(eventually([] { return AgentServer::open_connections() == 2; }));
  first.close();
  ASSERT_TRUE(eventually([] { return AgentServer::open_connections() == 1; }));
  // The second client still holds its connection: the wait must go on.
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);

  // A server with a wait in progress must still serve its open connection. The record alone must
  // not end the wait either; only the close does.
  ASSERT_TRUE(second.send("operation:last"));
  ASSERT_TRUE(eventually([&] { return collector.pool().size() == 1; }));
  EXPECT_EQ(waiting.wait_for(200ms), std::future_status::timeout);
  second.close();
  EXPECT_EQ(waiting.wait_for(PATIENCE), std::future_status::ready);
  EXPECT_EQ(AgentServer::open_connections(), 0u);
}

}  // namespace
