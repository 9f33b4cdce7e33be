#include "standin_server.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace agent_test {
namespace {

constexpr auto POLL_INTERVAL = std::chrono::milliseconds(10);
// Making certificates and starting Python takes well under a second; this only
// bounds a stand-in that hangs.
constexpr auto START_TIMEOUT = std::chrono::seconds(60);

// The rename replaces `path` in one step, so a reader polling it sees the old text or the new,
// never half of it. The temporary file sits beside it because a rename cannot cross file systems.
void write_file_atomically(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) throw std::runtime_error("cannot write " + temporary);
  }
  std::filesystem::rename(temporary, path);
}

// Gives 0 while the child still runs, `pid` once it has been reaped here, and -1 on an error other
// than an interrupted call.
pid_t wait_no_hang(pid_t pid, int* status) {
  pid_t result;
  do {
    result = ::waitpid(pid, status, WNOHANG);
  } while (result < 0 && errno == EINTR);
  return result;
}

}  // namespace

StandinServer::StandinServer() : StandinServer(Options{}) {}

StandinServer::StandinServer(Options options)
    : options_(std::move(options)),
      state_dir_(options_.state_parent.empty() ? std::filesystem::temp_directory_path().string()
                                               : options_.state_parent) {
  start(0);
}

StandinServer::~StandinServer() { stop(); }

std::string StandinServer::ca_cert() const {
  return (options_.ca_dir.empty() ? state_dir() : options_.ca_dir) + "/ca.crt";
}
std::string StandinServer::client_cert() const { return state_dir() + "/client.crt"; }
std::string StandinServer::client_key() const { return state_dir() + "/client.key"; }

void StandinServer::start(int port) {
  // A port file left by an earlier run would make wait_until_listening() return before the new
  // process listens.
  std::filesystem::remove(state_dir() + "/port");
  // Isolated and without site packages: the stand-in needs the standard library only,
  // and whatever the site set-up imports only slows every start.
  std::vector<std::string> args = {PYTHON3, "-I", "-S", STANDIN_SERVER, "--state-dir", state_dir(),
                                   "--host", options_.host, "--port", std::to_string(port),
                                   "--status", std::to_string(options_.status),
                                   "--cert-host", options_.cert_host};
  if (options_.require_client_cert) args.emplace_back("--require-client-cert");
  if (!options_.ca_dir.empty()) {
    args.emplace_back("--ca-dir");
    args.push_back(options_.ca_dir);
  }
  // The hook may wrap the whole command, so it runs after the last argument is added; pid_ is then
  // the process of whatever command it returned.
  if (options_.run_on) args = options_.run_on(args);
  // These pointers refer into `args`, which must stay unchanged until the exec. The array is built
  // before the fork because the child may not allocate memory.
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  const std::string log_path = state_dir() + "/server.log";
  const int log_fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (log_fd < 0) throw std::runtime_error("cannot create " + log_path);
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Only async-signal-safe calls from here to exec.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before the prctl call took effect, no death signal would ever come; a
    // changed parent pid reveals that case.
    if (::getppid() != parent) ::_exit(127);
    struct sigaction default_action {};
    default_action.sa_handler = SIG_DFL;
    // Ignored signals and the signal mask survive an exec, so both are reset. The calls for
    // SIGKILL and SIGSTOP fail, which does no harm.
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &default_action, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // dup2 clears close-on-exec on the copies, so descriptors 0 to 2 stay open across the exec.
    if (null_fd < 0 || ::dup2(null_fd, 0) < 0 || ::dup2(log_fd, 1) < 0 || ::dup2(log_fd, 2) < 0) ::_exit(127);
    ::close_range(3, ~0U, 0);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(log_fd);
  if (null_fd >= 0) ::close(null_fd);
  if (pid < 0) throw std::runtime_error("cannot fork the stand-in server");
  pid_ = pid;
  try {
    wait_until_listening();
  } catch (...) {
    // A throwing constructor gets no destructor call, so the child must be ended here. If it
    // already ended by itself, pid_ is -1 and this does nothing.
    stop();
    throw;
  }
}

void StandinServer::wait_until_listening() {
  const std::string log_path = state_dir() + "/server.log";
  const std::string port_path = state_dir() + "/port";
  const auto deadline = std::chrono::steady_clock::now() + START_TIMEOUT;
  while (true) {
    const std::string text = read_file(port_path);
    if (!text.empty()) {
      port_ = std::stoi(text);
      return;
    }
    int status = 0;
    if (wait_no_hang(pid_, &status) == pid_) {
      // The child has been reaped, and its pid may be reused; clearing it keeps stop() from
      // signalling a stranger.
      pid_ = -1;
      throw std::runtime_error("the stand-in server ended before listening:\n" + read_file(log_path));
    }
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("the stand-in server did not start listening:\n" + read_file(log_path));
    }
    std::this_thread::sleep_for(POLL_INTERVAL);
  }
}

void StandinServer::stop() {
  if (pid_ < 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

void StandinServer::install_client_files(const std::string& client_dir, bool with_client_cert) const {
  namespace fs = std::filesystem;
  fs::create_directories(client_dir);
  const auto overwrite = fs::copy_options::overwrite_existing;
  fs::copy_file(ca_cert(), fs::path(client_dir) / "ca.crt", overwrite);
  if (with_client_cert) {
    fs::copy_file(client_cert(), fs::path(client_dir) / "client.crt", overwrite);
    fs::copy_file(client_key(), fs::path(client_dir) / "client.key", overwrite);
  }
}

std::vector<RecordedPost> StandinServer::posts() const {
  const std::string text = read_file(state_dir() + "/posts.jsonl");
  std::vector<RecordedPost> result;
  std::size_t start = 0;
  // A line without its newline is still being written.
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    const auto entry = nlohmann::json::parse(text.begin() + static_cast<std::ptrdiff_t>(start),
                                             text.begin() + static_cast<std::ptrdiff_t>(end));
    RecordedPost post;
    post.path = entry.at("path").get<std::string>();
    post.body = entry.at("body").get<std::string>();
    post.connection = entry.at("connection").get<int>();
    post.status = entry.at("status").get<int>();
    post.content_type = entry.at("content_type").get<std::string>();
    result.push_back(std::move(post));
  }
  return result;
}

std::vector<RecordedPost> StandinServer::wait_for_posts(std::size_t count, double timeout_seconds) const {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
  while (true) {
    auto recorded = posts();
    // On timeout this returns what has arrived, which may be fewer than `count`, so callers must
    // check the size.
    if (recorded.size() >= count || std::chrono::steady_clock::now() > deadline) return recorded;
    std::this_thread::sleep_for(POLL_INTERVAL);
  }
}

void StandinServer::set_status(int status) const {
  write_file_atomically(state_dir() + "/status", std::to_string(status) + "\n");
}

void StandinServer::set_delay(double seconds) const {
  write_file_atomically(state_dir() + "/delay", std::to_string(seconds) + "\n");
}

void StandinServer::go_away() { stop(); }

// Call go_away() first, since start() overwrites pid_ without ending a running child. A given
// `ca_dir` serves this start only; afterwards ca_cert() names the former CA again.
void StandinServer::come_back(const std::string& ca_dir) {
  const std::string own_ca_dir = options_.ca_dir;
  if (!ca_dir.empty()) options_.ca_dir = ca_dir;
  start(port_);
  options_.ca_dir = own_ca_dir;
}

}  // namespace agent_test
