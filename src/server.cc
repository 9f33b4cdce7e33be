#include "server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "log.h"
#include "text.h"
#include "utils.h"

namespace agent {

namespace {

constexpr std::string_view OPERATION = "operation";
constexpr std::string_view DEADLOCK = "deadlock";
constexpr std::string_view RANK_INFO_LIST_KEY = "rank_info_list";
// As many connections as the kernel will queue (net.core.somaxconn caps it, 4096 on
// current kernels): at a job's start every rank of the node connects at once, three
// connections each, and a connect the queue has no room for fails at once.
constexpr int LISTEN_BACKLOG = 4096;
// How long the accept loop rests when the process is out of descriptors or memory,
// instead of spinning on a connection it cannot take yet.
constexpr auto ACCEPT_RETRY_PAUSE = std::chrono::milliseconds(100);

std::atomic<TracePool*> g_buffer{nullptr};
std::atomic<PendingList*> g_status_buffer{nullptr};
std::atomic<PendingList*> g_deadlock_buffer{nullptr};

// The running connection threads. Never destroyed: detached threads may still finish
// while the process runs its exit handlers.
struct Connections {
  std::mutex mutex;
  std::condition_variable idle;  // none open
  std::condition_variable room;  // one fewer open
  std::size_t open = 0;     // guarded by mutex
  std::size_t started = 0;  // guarded by mutex; numbers the threads in the log
};

Connections& connections() {
  static Connections* instance = new Connections;
  return *instance;
}

// ---- Searching -------------------------------------------------------------------

std::size_t find_word(std::string_view text, std::string_view word, std::size_t from = 0) {
  if (from > text.size()) return std::string_view::npos;
  const void* hit = ::memmem(text.data() + from, text.size() - from, word.data(), word.size());
  return hit == nullptr ? std::string_view::npos
                        : static_cast<std::size_t>(static_cast<const char*>(hit) - text.data());
}

bool contains(std::string_view text, std::string_view word) {
  return find_word(text, word) != std::string_view::npos;
}

std::string concat(std::string_view a, std::string_view b) {
  std::string out;
  out.reserve(a.size() + b.size());
  out.append(a);
  out.append(b);
  return out;
}

// ---- UTF-8 -----------------------------------------------------------------------

// True when the 32 bytes at `p` are all ASCII.
bool ascii_block(const char* p) {
  constexpr std::uint64_t HIGH_BITS = 0x8080808080808080ULL;
  std::uint64_t w[4];
  std::memcpy(w, p, sizeof w);
  return ((w[0] | w[1] | w[2] | w[3]) & HIGH_BITS) == 0;
}

// The offset of the first byte that does not start a well-formed character; npos when
// all of `bytes` is UTF-8. Runs of ASCII, the bulk of what arrives, are skipped a block
// at a time.
std::size_t find_invalid_utf8(std::string_view bytes) {
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    while (n - i >= 64 && ascii_block(bytes.data() + i) && ascii_block(bytes.data() + i + 32)) {
      i += 64;
    }
    while (n - i >= 32 && ascii_block(bytes.data() + i)) i += 32;
    if (i >= n) break;
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t ignored;
    const std::size_t length = decode_utf8_at(bytes, i, ignored);
    if (length == 0) return i;
    i += length;
  }
  return std::string_view::npos;
}

// Straight to the descriptor: the report must not reach the log file, and one write
// keeps lines of concurrent connections apart.
void report_on_stderr(const std::string& message) {
  const std::string line = message + "\n";
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

void report_decode_error(const std::string& error) {
  static std::atomic<std::size_t> reported{0};
  const std::size_t number = ++reported;
  if (number <= MAX_DECODE_REPORTS) {
    report_on_stderr("Failed to decode data from uds client: " + error);
  } else if (number == MAX_DECODE_REPORTS + 1) {
    report_on_stderr("Failed to decode data from uds client " + std::to_string(MAX_DECODE_REPORTS) +
                     " times; later failures are not reported.");
  }
}

// ---- Rank-status bodies ----------------------------------------------------------

// Reads JSON without building it, noting whether the top level is an object with a
// "rank_info_list" member. Nesting costs no recursion, so any depth is safe.
class StatusBodyProbe final : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool is_status_body() const { return top_is_object_ && has_rank_info_list_; }

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    if (depth_ == 0) top_is_object_ = true;
    ++depth_;
    return true;
  }
  bool key(string_t& name) override {
    if (depth_ == 1 && name == RANK_INFO_LIST_KEY) has_rank_info_list_ = true;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    ++depth_;
    return true;
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  std::size_t depth_ = 0;
  bool top_is_object_ = false;
  bool has_rank_info_list_ = false;
};

// True when `text`, as a whole, is one JSON object with a "rank_info_list" member: a
// rank-status body, whatever words its task name or message holds.
bool is_rank_status_body(std::string_view text) {
  if (text.size() < 2 || text.front() != '{' || text.back() != '}') return false;
  StatusBodyProbe probe;
  const bool whole = nlohmann::json::sax_parse(text.begin(), text.end(), &probe,
                                               nlohmann::json::input_format_t::json,
                                               /*strict=*/true);
  return whole && probe.is_status_body();
}

// Queues one decoded, trimmed text where its content says.
void sort_text(std::string_view text) {
  const bool has_operation = contains(text, OPERATION);
  const bool has_deadlock = !has_operation && contains(text, DEADLOCK);
  // A status body whose task name or message happens to hold a keyword is still a status.
  if ((has_operation || has_deadlock) && is_rank_status_body(text)) {
    if (PendingList* list = g_status_buffer.load()) list->append(std::string(text));
  } else if (has_operation) {
    handle_group_msg(text);
  } else if (has_deadlock) {
    handle_deadlock_msg(text);
  } else if (PendingList* list = g_status_buffer.load()) {
    list->append(std::string(text));
  }
}

// ---- Connection threads ------------------------------------------------------------

void connection_finished() {
  Connections& c = connections();
  std::lock_guard<std::mutex> lock(c.mutex);
  if (--c.open == 0) c.idle.notify_all();
  c.room.notify_all();
}

void serve_connection(UniqueFd connection, std::size_t number) {
  agent_log::set_thread_name("Connection-" + std::to_string(number));
  try {
    RequestHandler(std::move(connection)).handle();
  } catch (const std::exception& e) {
    LOG_ERROR("Connection handler failed: %s", e.what());
  }
  connection_finished();
}

}  // namespace

// ---- AgentServer ---------------------------------------------------------------------

std::unique_ptr<AgentServer> AgentServer::create(const std::string& server_path, TracePool* buffer,
                                                 PendingList* status_buffer,
                                                 PendingList* deadlock_buffer,
                                                 std::size_t max_connections, std::string* error) {
  const auto fail = [&](const std::string& message) -> std::unique_ptr<AgentServer> {
    LOG_ERROR("%s", message);
    if (error != nullptr) *error = message;
    return nullptr;
  };
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  constexpr std::size_t MAX_PATH = sizeof(address.sun_path) - 1;  // the terminating zero
  if (server_path.empty() || server_path.find('\0') != std::string::npos) {
    return fail(agent_log::format("Failed to create uds server: socket path '%s' is not a file name.", server_path));
  }
  if (server_path.size() > MAX_PATH) {
    return fail(agent_log::format(
        "Failed to create uds server: socket path '%s' is %s bytes long; a UNIX-domain socket "
        "address holds at most %s.",
        server_path, server_path.size(), MAX_PATH));
  }
  std::memcpy(address.sun_path, server_path.data(), server_path.size());
  const auto system_failure = [&] {
    return fail(agent_log::format("Failed to create uds server at '%s': %s", server_path, std::strerror(errno)));
  };

  UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return system_failure();
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + server_path.size() + 1);
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) return system_failure();
  struct stat bound {};
  // Until this chmod the file carries the umask's bits; the work directory (0700) keeps
  // other users out meanwhile.
  if (::lstat(server_path.c_str(), &bound) != 0 || ::chmod(server_path.c_str(), 0600) != 0 ||
      ::listen(listener.get(), LISTEN_BACKLOG) != 0) {
    const int saved = errno;
    delete_file(server_path);
    errno = saved;
    return system_failure();
  }
  g_buffer.store(buffer);
  g_status_buffer.store(status_buffer);
  g_deadlock_buffer.store(deadlock_buffer);
  LOG_INFO("Create uds server");
  return std::unique_ptr<AgentServer>(
      new AgentServer(server_path, std::move(listener), max_connections, bound.st_dev, bound.st_ino));
}

AgentServer::AgentServer(std::string server_path, UniqueFd listener, std::size_t max_connections, dev_t device,
                         ino_t inode)
    : server_path_(std::move(server_path)),
      listener_(std::move(listener)),
      max_connections_(max_connections),
      device_(device),
      inode_(inode) {}

AgentServer::~AgentServer() { remove_socket_file(); }

void AgentServer::remove_socket_file() const {
  struct stat now {};
  if (::lstat(server_path_.c_str(), &now) != 0) {
    delete_file(server_path_);  // says at DEBUG that it is gone
    return;
  }
  if (now.st_dev != device_ || now.st_ino != inode_) {
    LOG_DEBUG("Leaving '%s' alone: it is no longer the socket this node master bound.", server_path_);
    return;
  }
  delete_file(server_path_);
}

bool AgentServer::wait_for_room() {
  Connections& c = connections();
  std::unique_lock<std::mutex> lock(c.mutex);
  if (c.open < max_connections_) return !stopping_.load();
  const std::size_t open = c.open;
  lock.unlock();
  static std::atomic<bool> said{false};
  if (!said.exchange(true)) {
    LOG_WARNING("%s connections to the uds server are open, the most it serves at once; "
                "further clients wait until one closes.",
                open);
  }
  lock.lock();
  c.room.wait(lock, [&] { return c.open < max_connections_ || stopping_.load(); });
  return !stopping_.load();
}

void AgentServer::start() {
  while (wait_for_room()) {
    const int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(ACCEPT_RETRY_PAUSE);
      }
      continue;
    }
    UniqueFd connection(fd);
    std::size_t number;
    {
      // Counted before the thread exists, so that wait_for_connections() cannot miss it.
      Connections& c = connections();
      std::lock_guard<std::mutex> lock(c.mutex);
      ++c.open;
      number = ++c.started;
    }
    try {
      std::thread(serve_connection, std::move(connection), number).detach();
    } catch (const std::system_error& e) {
      connection_finished();
      LOG_ERROR("Failed to serve a uds connection: %s", e.what());
    }
  }
}

void AgentServer::stop() {
  stopping_.store(true);
  // A listening socket that is shut down fails every accept, the one blocked now included.
  ::shutdown(listener_.get(), SHUT_RDWR);
  Connections& c = connections();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.room.notify_all();
}

void AgentServer::wait_for_connections() {
  Connections& c = connections();
  std::unique_lock<std::mutex> lock(c.mutex);
  c.idle.wait(lock, [&c] { return c.open == 0; });
}

std::size_t AgentServer::open_connections() {
  Connections& c = connections();
  std::lock_guard<std::mutex> lock(c.mutex);
  return c.open;
}

TracePool* AgentServer::buffer() { return g_buffer.load(); }
PendingList* AgentServer::status_buffer() { return g_status_buffer.load(); }
PendingList* AgentServer::deadlock_buffer() { return g_deadlock_buffer.load(); }

// ---- RequestHandler --------------------------------------------------------------------

RequestHandler::RequestHandler(UniqueFd connection) : connection_(std::move(connection)) {}

void RequestHandler::handle() {
  // One buffer for the connection's whole life; pages are committed only as far as the
  // largest receive reaches.
  const auto data = std::make_unique_for_overwrite<char[]>(RECEIVE_SIZE);
  for (;;) {
    ssize_t received;
    do {
      received = ::recv(connection_.get(), data.get(), RECEIVE_SIZE, 0);
    } while (received < 0 && errno == EINTR);
    // A failed receive (a reset connection) ends it like an orderly close.
    if (received <= 0) return;
    std::string decode_error;
    if (!take_receive(std::string_view(data.get(), static_cast<std::size_t>(received)), decode_error)) {
      if (!decode_error.empty()) report_decode_error(decode_error);
      return;
    }
  }
}

bool take_receive(std::string_view bytes, std::string& decode_error) {
  const std::string_view text = trim_bytes(bytes);
  if (text.empty()) return false;
  const std::size_t bad = find_invalid_utf8(text);
  if (bad != std::string_view::npos) {
    // White space is ASCII and never part of a character, so the receive as a whole
    // fails at the same byte; it is described in the bytes as they arrived.
    decode_error = describe_utf8_error(bytes, static_cast<std::size_t>(text.data() - bytes.data()) + bad);
    return false;
  }
  LOG_DEBUG("Original data: %s", text);
  sort_text(text);
  return true;
}

// ---- Trace and deadlock texts ----------------------------------------------------------

void handle_group_msg(std::string_view ret) {
  const std::string_view text = trim_text(ret);
  if (agent_log::enabled(agent_log::Level::DEBUG)) {
    std::size_t start = 0;
    for (;;) {
      const std::size_t at = find_word(text, OPERATION, start);
      const std::string_view piece =
          text.substr(start, (at == std::string_view::npos ? text.size() : at) - start);
      if (!piece.empty()) LOG_DEBUG("Recevied trace: [%s]", concat(OPERATION, piece));
      if (at == std::string_view::npos) break;
      start = at + OPERATION.size();
    }
  }
  TracePool* pool = g_buffer.load();
  if (pool == nullptr) return;
  // Every record is made, also those the pool will drop at once: it counts them.
  std::vector<std::string> newest;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = find_word(text, OPERATION, start);
    const std::string_view piece = text.substr(start, (at == std::string_view::npos ? text.size() : at) - start);
    if (!piece.empty()) newest.push_back(concat(OPERATION, piece));
    if (at == std::string_view::npos) break;
    start = at + OPERATION.size();
  }
  pool->append_all(std::move(newest));
}

void handle_deadlock_msg(std::string_view ret) {
  const std::string_view text = trim_text(ret);
  PendingList* list = g_deadlock_buffer.load();
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = find_word(text, DEADLOCK, start);
    const std::string_view piece =
        text.substr(start, (at == std::string_view::npos ? text.size() : at) - start);
    LOG_DEBUG("deadlock_info data: %s", piece);
    if (!piece.empty() && list != nullptr) list->append(std::string(piece));
    if (at == std::string_view::npos) break;
    start = at + DEADLOCK.size();
  }
}

}  // namespace agent
