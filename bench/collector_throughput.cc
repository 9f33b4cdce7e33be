// How fast the node collector takes trace text off its socket, beside a raw
// UNIX-socket sink that only receives and discards, both fed by the same senders.
//
//   collector_throughput [MiB per measurement, default 2048] [repetitions, default 3]
//
// A measurement starts once every connection has been accepted and ends when the last
// byte has been received and processed: for the collector, when every connection thread
// has finished (AgentServer::wait_for_connections()); for the sink, when every sink
// thread has read end of file. The median of the repetitions is printed.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server.h"
#include "trace_pool.h"
#include "unique_fd.h"
#include "utils.h"

namespace {

using agent::UniqueFd;
using Clock = std::chrono::steady_clock;

constexpr std::size_t RECORD_SIZE = 100;
constexpr std::size_t RECORDS_PER_WRITE = agent::RECEIVE_SIZE / RECORD_SIZE;  // 10485
constexpr std::size_t WRITE_SIZE = RECORDS_PER_WRITE * RECORD_SIZE;           // just under 1 MiB

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::exit(1);
}

// One write's worth of trace records, each exactly RECORD_SIZE bytes.
std::string make_payload() {
  std::string payload;
  payload.reserve(WRITE_SIZE);
  for (std::size_t i = 0; i < RECORDS_PER_WRITE; ++i) {
    std::string record = "operation:send;rank:1;peer:2;tag:7;count:1024;comm:0;seq:" + std::to_string(i) + ";pad:";
    record.resize(RECORD_SIZE - 1, 'x');
    record += ';';
    payload += record;
  }
  return payload;
}

sockaddr_un address_of(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  return address;
}

UniqueFd connect_to(const std::string& path) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_un address = address_of(path);
  if (!fd || ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    die("connect");
  }
  return fd;
}

void send_all(int fd, const std::string& payload, std::size_t total) {
  std::size_t sent = 0;
  while (sent < total) {
    const std::size_t chunk = std::min(payload.size(), total - sent);
    std::size_t done = 0;
    while (done < chunk) {
      const ssize_t n = ::send(fd, payload.data() + done, chunk - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) die("send");
      done += static_cast<std::size_t>(n);
    }
    sent += chunk;
  }
}

// Connects `connections` senders to `path`, calls `accepted()` until it reports all of
// them taken, then lets them send `total` bytes between them and closes them. Returns
// the time from the start signal until `finished()` has returned.
template <typename Accepted, typename Finished>
double timed_send(const std::string& path, int connections, std::size_t total,
                  const std::string& payload, Accepted accepted, Finished finished) {
  std::vector<UniqueFd> fds;
  for (int i = 0; i < connections; ++i) fds.push_back(connect_to(path));
  while (!accepted()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  std::barrier start(connections + 1);
  std::vector<std::thread> senders;
  const std::size_t share = total / static_cast<std::size_t>(connections);
  for (int i = 0; i < connections; ++i) {
    senders.emplace_back([&, i] {
      start.arrive_and_wait();
      send_all(fds[i].get(), payload, share);
      fds[i].reset();
    });
  }
  start.arrive_and_wait();
  const auto begin = Clock::now();
  for (std::thread& t : senders) t.join();
  finished();
  return std::chrono::duration<double>(Clock::now() - begin).count();
}

double measure_collector(const std::string& dir, int connections, std::size_t total,
                         const std::string& payload) {
  agent::TracePool pool(agent::BUFFER_CAPACITY);
  agent::PendingList status, deadlock;
  auto server = agent::AgentServer::create(dir + "/collector.sock", &pool, &status, &deadlock);
  if (!server) die("AgentServer::create");
  std::thread accepting([&server] { server->start(); });
  const double seconds = timed_send(
      server->server_path(), connections, total, payload,
      [connections] { return agent::AgentServer::open_connections() == static_cast<std::size_t>(connections); },
      [] { agent::AgentServer::wait_for_connections(); });
  server->stop();
  accepting.join();
  // The pool must hold the last records sent, or nothing was measured.
  std::string last;
  while (pool.size() > 0) last = pool.pop();
  if (last != payload.substr(payload.size() - RECORD_SIZE)) {
    std::fprintf(stderr, "collector did not queue the last record: '%s'\n", last.c_str());
    std::exit(1);
  }
  return seconds;
}

double measure_raw_sink(const std::string& dir, int connections, std::size_t total,
                        const std::string& payload) {
  const std::string path = dir + "/raw.sock";
  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const sockaddr_un address = address_of(path);
  if (!listener || ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener.get(), 5) != 0) {
    die("raw sink");
  }
  std::atomic<int> accepted{0};
  std::atomic<std::size_t> received{0};
  std::vector<std::thread> sinks;
  std::thread accepting([&] {
    for (int i = 0; i < connections; ++i) {
      UniqueFd connection(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!connection) die("accept");
      sinks.emplace_back([&received, fd = std::move(connection)] {
        const auto data = std::make_unique_for_overwrite<char[]>(agent::RECEIVE_SIZE);
        std::size_t count = 0;
        for (;;) {
          const ssize_t n = ::recv(fd.get(), data.get(), agent::RECEIVE_SIZE, 0);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) break;
          count += static_cast<std::size_t>(n);
        }
        received.fetch_add(count);
      });
      accepted.fetch_add(1);
    }
  });
  const double seconds = timed_send(
      path, connections, total, payload, [&] { return accepted.load() == connections; },
      [&] {
        accepting.join();
        for (std::thread& t : sinks) t.join();
      });
  ::unlink(path.c_str());
  const std::size_t share = total / static_cast<std::size_t>(connections);
  if (received.load() != share * static_cast<std::size_t>(connections)) {
    std::fprintf(stderr, "raw sink lost bytes\n");
    std::exit(1);
  }
  return seconds;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mebibytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2048;
  const int repetitions = argc > 2 ? std::atoi(argv[2]) : 3;
  if (mebibytes == 0 || repetitions <= 0) {
    std::fprintf(stderr, "usage: %s [MiB per measurement] [repetitions]\n", argv[0]);
    return 2;
  }
  std::string dir = (std::filesystem::temp_directory_path() / "collector-bench-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) die("mkdtemp");

  const std::string payload = make_payload();
  std::printf("%zu MiB per measurement in writes of %zu bytes (%zu records of %zu bytes), "
              "median of %d\n\n",
              mebibytes, WRITE_SIZE, RECORDS_PER_WRITE, RECORD_SIZE, repetitions);
  std::printf("%-12s %16s %16s %8s\n", "connections", "raw sink GB/s", "collector GB/s", "ratio");
  for (int connections : {1, 4}) {
    // Whole writes per connection, so that every connection ends on a whole record.
    const std::size_t writes = std::max<std::size_t>(
        1, mebibytes * 1048576 / WRITE_SIZE / static_cast<std::size_t>(connections));
    const std::size_t total = writes * WRITE_SIZE * static_cast<std::size_t>(connections);
    std::vector<double> raw, collector;
    for (int r = 0; r < repetitions; ++r) {
      raw.push_back(static_cast<double>(total) / measure_raw_sink(dir, connections, total, payload) / 1e9);
      collector.push_back(static_cast<double>(total) / measure_collector(dir, connections, total, payload) / 1e9);
    }
    const double raw_rate = median(raw), collector_rate = median(collector);
    std::printf("%-12d %16.2f %16.2f %8.2f\n", connections, raw_rate, collector_rate,
                collector_rate / raw_rate);
  }
  agent::delete_dir(dir);
  return 0;
}
