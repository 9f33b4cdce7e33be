#include "launch.h"

#include <dlfcn.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "listening_port.h"
#include "log.h"
#include "process_tree.h"
#include "text.h"

namespace agent {

namespace {

namespace fs = std::filesystem;

// An environment as an ordered list of keys and values.
class Environment {
 public:
  explicit Environment(const std::vector<std::string>& texts) {
    for (const auto& text : texts) {
      const auto equals = text.find('=');
      if (equals == std::string::npos) continue;  // not a variable; exec would not show it either
      std::string key = text.substr(0, equals);
      if (find(key) != entries_.end()) continue;  // the first of duplicates is the one getenv sees
      entries_.emplace_back(std::move(key), text.substr(equals + 1));
    }
  }

  std::optional<std::string> get(const std::string& key) const {
    const auto it = find(key);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }

  void set(const std::string& key, std::string value) {
    const auto it = find(key);
    if (it != entries_.end()) {
      it->second = std::move(value);
    } else {
      entries_.emplace_back(key, std::move(value));
    }
  }

  void erase(const std::string& key) {
    const auto it = find(key);
    if (it != entries_.end()) entries_.erase(it);
  }

  std::vector<std::string> texts() const {
    std::vector<std::string> result;
    result.reserve(entries_.size());
    for (const auto& [key, value] : entries_) result.push_back(key + "=" + value);
    return result;
  }

 private:
  using Entries = std::vector<std::pair<std::string, std::string>>;
  Entries::iterator find(const std::string& key) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first == key) return it;
    }
    return entries_.end();
  }
  Entries::const_iterator find(const std::string& key) const {
    return const_cast<Environment*>(this)->find(key);
  }

  Entries entries_;
};

std::string join_path(const std::string& directory, const std::string& name) {
  if (directory.empty() || directory.back() == '/') return directory + name;
  return directory + "/" + name;
}

// Lexically normal form without a trailing separator ("/a/b/" and "/a/./b" give "/a/b").
fs::path normal_path(const fs::path& path) {
  fs::path normal = path.lexically_normal();
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal;
}

// True when `path` is `directory` or lies below it; both in normal form.
bool is_within(const fs::path& path, const fs::path& directory) {
  auto p = path.begin();
  for (const auto& part : directory) {
    if (p == path.end() || *p != part) return false;
    ++p;
  }
  return true;
}

// An entry names a private directory of the agent when it is the root directory or lies
// inside it, compared as written and, where both exist, with symbolic links resolved.
bool is_private_entry(const std::string& entry, const std::string& root_dir) {
  if (root_dir.empty()) return false;
  if (is_within(normal_path(entry), normal_path(root_dir))) return true;
  std::error_code ec_entry;
  std::error_code ec_root;
  const fs::path real_entry = fs::canonical(entry, ec_entry);
  const fs::path real_root = fs::canonical(root_dir, ec_root);
  return !ec_entry && !ec_root && is_within(real_entry, real_root);
}

// The library path the workload gets: the agent's own entries, trimmed and without empty
// ones, minus the agent's private first entry. The result may be empty.
std::string workload_library_path(const std::string& value, const std::string& root_dir) {
  std::vector<std::string> entries;
  std::size_t begin = 0;
  for (;;) {
    const auto colon = value.find(':', begin);
    const std::string_view entry =
        trim_text(std::string_view(value).substr(begin, colon == std::string::npos ? std::string::npos : colon - begin));
    if (!entry.empty()) entries.emplace_back(entry);
    if (colon == std::string::npos) break;
    begin = colon + 1;
  }
  if (!entries.empty() && is_private_entry(entries.front(), root_dir)) entries.erase(entries.begin());
  std::string result;
  for (const auto& entry : entries) {
    if (!result.empty()) result += ':';
    result += entry;
  }
  return result;
}

// The pid after the last "' as process " in the server's output, where lldb-server
// announces the workload it launched; 0 when there is none.
pid_t announced_workload(const std::string& output) {
  static constexpr std::string_view kMarker = "' as process ";
  const auto at = output.rfind(kMarker);
  if (at == std::string::npos) return 0;
  const char* digits = output.c_str() + at + kMarker.size();
  if (*digits < '0' || *digits > '9') return 0;
  errno = 0;
  char* end = nullptr;
  const long pid = std::strtol(digits, &end, 10);
  if (errno != 0 || pid <= 0 || pid > static_cast<long>(INT32_MAX)) return 0;
  return static_cast<pid_t>(pid);
}

// Seconds as a person writes them: 5, 0.5, 65.
std::string seconds_text(double seconds) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%g", seconds);
  return buffer;
}

enum class Listening { kYes, kAccepted, kEnded, kTimedOut };

using SteadyClock = std::chrono::steady_clock;

SteadyClock::time_point after(double seconds) {
  return SteadyClock::now() +
         std::chrono::duration_cast<SteadyClock::duration>(std::chrono::duration<double>(seconds));
}

double seconds_until(SteadyClock::time_point deadline) {
  return std::chrono::duration<double>(deadline - SteadyClock::now()).count();
}

// Takes the server's listening socket into `listener` unless it holds one already.
void take_once(TakenListener* listener, const ChildProcess& child, long long port) {
  if (listener != nullptr && !*listener) *listener = take_listener(child.pid(), static_cast<int>(port));
}

// A server that runs and does not listen: has it accepted its debugger? Either its
// listener, once taken, is no longer its own (lldb-server closes it after the accept), or
// it holds a connection on its port.
bool accepted_a_debugger(const ChildProcess& child, long long port, const TakenListener* listener) {
  if (listener == nullptr) return false;
  if (*listener && !listener->held_by(child.pid())) return true;
  return connected_on_port(child.pid(), static_cast<int>(port));
}

// The window of a new server: reads its pipes until it ends, at most `request.window`
// seconds. With `listener`, takes the server's listening socket as soon as it listens
// (looking every LLDB_SERVER_LISTEN_POLL seconds until then); should a debugger have come
// before the first look, the server holds its connection and has closed its listener, and
// the port is bound here at once (`*accepted`). True when the server ended.
bool wait_window(ChildProcess& child, long long port, const LaunchRequest& request, TakenListener* listener,
                 bool* accepted, std::string& out, std::string& err) {
  if (listener == nullptr) return child.communicate(request.window, &out, &err);
  const SteadyClock::time_point deadline = after(request.window);
  while (!*listener && !*accepted) {
    const double remaining = seconds_until(deadline);
    if (remaining <= 0) return false;
    if (child.communicate(std::min(remaining, LLDB_SERVER_LISTEN_POLL), &out, &err)) return true;
    take_once(listener, child, port);
    if (!*listener && connected_on_port(child.pid(), static_cast<int>(port))) {
      *accepted = true;
      listener->socket = listen_on_port(static_cast<int>(port));
      LOG_INFO("The debugger server (pid %s) accepted a debugger before the agent could take its socket; the agent "
               "listens on port %s itself%s.",
               child.pid(), port, *listener ? "" : std::string(", or would, but ") + std::strerror(errno));
    }
  }
  return child.communicate(std::max(0.0, seconds_until(deadline)), &out, &err);
}

// After the window of a server that has not ended: waits until it listens on `port`
// (taking its socket into `listener`, where given), accepts a debugger or ends, at most
// `request.listen_wait` seconds, reading its pipes meanwhile.
Listening await_listening(ChildProcess& child, long long port, const LaunchRequest& request,
                          TakenListener* listener, std::string& out, std::string& err) {
  const SteadyClock::time_point deadline = after(request.listen_wait);
  bool said = false;
  for (;;) {
    std::string why;
    switch (listening_on_port(child.pid(), static_cast<int>(port), &why)) {
      case PortHolding::kListening:
        take_once(listener, child, port);
        return Listening::kYes;
      case PortHolding::kUnknown:
        LOG_WARNING("Cannot tell whether the debugger server (pid %s) listens on port %s: %s. Taking it as started.",
                    child.pid(), port, why);
        return Listening::kYes;
      case PortHolding::kNotListening:
        break;
    }
    // Ended, though something it left behind may hold its pipes: what it wrote so far is
    // its last word.
    if (child.reaped()) return Listening::kEnded;
    if (accepted_a_debugger(child, port, listener)) return Listening::kAccepted;
    const double remaining = seconds_until(deadline);
    if (remaining <= 0) return Listening::kTimedOut;
    if (!said) {
      LOG_WARNING("The debugger server (pid %s) still runs after %s s but does not listen on port %s yet (it is slow "
                  "to start, or another process holds the port); waiting up to %s s more for it to listen or end.",
                  child.pid(), seconds_text(request.window), port, seconds_text(request.listen_wait));
      said = true;
    }
    if (child.communicate(std::min(remaining, LLDB_SERVER_LISTEN_POLL), &out, &err)) return Listening::kEnded;
  }
}

// A server that ended within its window with status 0 after accepting a debugger
// (DEBUGGER_ACCEPTED): its debugger let the rank go, the launch went well. Says so, with
// the rank's state, at INFO.
bool let_go_in_window(const ChildProcess& child, const std::string& out, pid_t rank) {
  if (!child.reaped() || child.returncode() != 0 || out.find(DEBUGGER_ACCEPTED) == std::string::npos) return false;
  const char state = process_state(rank);
  const pid_t tracer = tracer_of(rank);
  std::string rank_state = state == 0 || state == 'Z' ? "has ended" : "is alive";
  if (state != 0 && state != 'Z') {
    rank_state += tracer == 0 ? ", traced by no debugger" : ", traced by process " + std::to_string(tracer);
    rank_state += state == 'T' || state == 't' ? ", stopped" : ", running";
  }
  LOG_INFO("The debugger server (pid %s) ended within its launch window after its debugger let the rank go: it "
           "accepted a debugger (\"%s\") and exited with status 0, and the rank (pid %s) %s. The launch counts as "
           "started.",
           child.pid(), DEBUGGER_ACCEPTED, rank, rank_state);
  return true;
}

void append_hex_escape(std::string& out, const char* prefix, unsigned value) {
  char buffer[8];
  std::snprintf(buffer, sizeof buffer, "%02x", value);
  out += prefix;
  out += buffer;
}

}  // namespace

bool probe_libstdcxx() { return dlopen("libstdc++.so.6.0.30", RTLD_NOW) != nullptr; }

std::vector<std::string> make_workload_environment(const std::vector<std::string>& agent_environment,
                                                   const std::string& root_dir, long node_master_rank,
                                                   const std::string& deadlock_interval,
                                                   bool libstdcxx_loadable,
                                                   const std::string& node_master_identity) {
  static const std::string kPreload = "LD_PRELOAD";
  static const std::string kLibraryPath = "LD_LIBRARY_PATH";
  Environment env(agent_environment);

  if (!libstdcxx_loadable) {
    env.set(kPreload, env.get(kPreload).value_or("") + ":" + join_path(root_dir, "libstdc++.so"));
  }
  env.set(kPreload, env.get(kPreload).value_or("") + ":" + join_path(root_dir, "libtrovik.so"));
  env.set("ROOT_DIR", join_path(root_dir, "rank" + std::to_string(node_master_rank)));
  env.set("DYLD_INSERT_LIBRARIES", "/dev/null");
  env.set("DEADLOCK_INTERVAL", deadlock_interval);
  if (node_master_identity.empty()) {
    env.erase(NODE_MASTER_VARIABLE);
  } else {
    env.set(NODE_MASTER_VARIABLE, node_master_identity);
  }

  const std::string library_path = env.get(kLibraryPath).value_or("");
  if (library_path.empty()) {
    env.erase(kLibraryPath);
  } else {
    env.set(kLibraryPath, workload_library_path(library_path, root_dir));
  }
  return env.texts();
}

std::string quote_file_name(const std::string& path) {
  const bool has_single = path.find('\'') != std::string::npos;
  const bool has_double = path.find('"') != std::string::npos;
  const char quote = has_single && !has_double ? '"' : '\'';
  std::string out(1, quote);
  for (std::size_t i = 0; i < path.size();) {
    char32_t c = 0;
    const std::size_t length = decode_utf8_at(path, i, c);
    if (length == 0) {
      // An undecodable byte, shown as the surrogate it is carried in.
      append_hex_escape(out, "\\udc", static_cast<unsigned char>(path[i]));
      ++i;
      continue;
    }
    if (c == static_cast<char32_t>(quote) || c == U'\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == U'\t') {
      out += "\\t";
    } else if (c == U'\n') {
      out += "\\n";
    } else if (c == U'\r') {
      out += "\\r";
    } else if (c < 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0xAD) {
      append_hex_escape(out, "\\x", static_cast<unsigned>(c));
    } else {
      out.append(path, i, length);
    }
    i += length;
  }
  out += quote;
  return out;
}

std::string start_error_text(int error, const std::string& path) {
  return "[Errno " + std::to_string(error) + "] " + std::system_category().message(error) + ": " +
         quote_file_name(path);
}

LaunchResult search_lldb_server_port(const LaunchRequest& request,
                                     const std::function<void(std::shared_ptr<ChildProcess>)>& hold) {
  LaunchResult result;
  const auto slash = request.work_directory.rfind('/');
  const std::string root = slash == std::string::npos ? std::string() : request.work_directory.substr(0, slash);
  const std::string executable = root + "/lldb-server";

  long long first_port = 0;
  if (__builtin_mul_overflow(request.local_rank, static_cast<long long>(PORT_NUM_PER_RANK), &first_port) ||
      __builtin_add_overflow(first_port, static_cast<long long>(LLDB_SERVER_PORT_BASE), &first_port)) {
    result.outcome = LaunchResult::Outcome::kErrorText;
    result.message = "No port range for local rank " + std::to_string(request.local_rank);
    return result;
  }

  std::string last_error;
  for (int k = 0; k < PORT_NUM_PER_RANK; ++k) {
    // A server killed because the agent was told to stop must not be followed by another
    // server and rank, which nobody would end.
    if (request.stop != nullptr && request.stop->load()) break;
    const long long port = first_port + k;
    std::vector<std::string> argv = {executable, "g", "0.0.0.0:" + std::to_string(port)};
    if (request.attach_pid != 0) {
      argv.insert(argv.end(), {"--attach", std::to_string(request.attach_pid)});
    } else {
      argv.emplace_back("--");
      argv.insert(argv.end(), request.workload.begin(), request.workload.end());
    }

    int error = 0;
    // A server that attaches has no use for standard input, which belongs to the rank. It
    // leads a process group of its own, as the rank does: a signal for the agent's group
    // (a launcher's SIGTERM) must not end it at the moment the agent gets that signal, for
    // the rank it traces would run as soon as its tracer had gone, before the agent could
    // kill it. The agent kills the rank first, then the server; the server dies with the
    // agent all the same.
    const bool attaches = request.attach_pid != 0;
    std::shared_ptr<ChildProcess> child = ChildProcess::start(argv, request.environment, &error,
                                                              /*without_input=*/attaches, /*own_process_group=*/attaches);
    if (!child) {
      result.outcome = LaunchResult::Outcome::kSpawnFailed;
      result.message = start_error_text(error, executable);
      return result;
    }
    hold(child);

    std::string out;
    std::string err;
    TakenListener listener;
    TakenListener* const take = attaches ? &listener : nullptr;
    bool accepted_early = false;
    Listening listening = Listening::kEnded;
    if (!wait_window(*child, port, request, take, &accepted_early, out, err)) {
      listening = accepted_early ? Listening::kAccepted : await_listening(*child, port, request, take, out, err);
    }
    if (listening == Listening::kAccepted) {
      LOG_INFO("The debugger server (pid %s) accepted a debugger within its launch window: it runs and no longer "
               "listens on port %s. The launch counts as started.",
               child->pid(), port);
    } else if (listening == Listening::kEnded && attaches && let_go_in_window(*child, out, request.attach_pid)) {
      result.accepted_debugger = true;
      result.server_ended = true;
    }
    if (listening == Listening::kTimedOut) {
      child->kill();
      child->wait();
      kill_own_child(announced_workload(out));
      result.outcome = LaunchResult::Outcome::kErrorText;
      result.message = "lldb-server did not listen on port " + std::to_string(port) + " within " +
                       seconds_text(request.window + request.listen_wait) + " seconds of its start, and was ended";
      return result;
    }
    if (listening == Listening::kYes || listening == Listening::kAccepted || result.server_ended) {
      child->discard_output();
      result.listener = std::move(listener);
      result.accepted_debugger = result.accepted_debugger || listening == Listening::kAccepted;
      result.outcome = LaunchResult::Outcome::kStarted;
      // lldb-server announces its workload on a buffered stream that may not have been
      // flushed yet; the workload is then the child it traces (its other children run
      // lsb_release and the like).
      result.workload_pid = request.attach_pid != 0 ? request.attach_pid : announced_workload(out);
      if (result.workload_pid == 0) result.workload_pid = child->traced_child();
      result.port = port >= INT32_MIN && port <= INT32_MAX ? static_cast<int>(port) : 0;
      for (const auto& arg : argv) {
        if (!result.command.empty()) result.command += ' ';
        result.command += arg;
      }
      return result;
    }

    // lldb-server launches the workload before it listens, and leaves it running when
    // the port turns out to be taken; where that orphan came to us, it must not run on
    // free of any debugger.
    kill_own_child(announced_workload(out));

    last_error = std::move(err);
    if (!last_error.empty() && last_error.find("Address already in use") == std::string::npos) {
      result.outcome = LaunchResult::Outcome::kErrorText;
      result.message = std::move(last_error);
      return result;
    }
  }
  result.outcome = LaunchResult::Outcome::kExhausted;
  result.message = std::move(last_error);
  return result;
}

}  // namespace agent
