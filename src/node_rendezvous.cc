#include "node_rendezvous.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "text.h"
#include "unique_fd.h"

namespace agent {

namespace {

// Longer ancestor chains than this are no launcher's.
constexpr int kMaxWrappers = 16;
// The first line of an entry that holds a node master's failure instead of its rank.
constexpr std::string_view kFailed = "failed";
// An entry holds a decimal rank and a line feed, or kFailed and the reason.
constexpr std::size_t kMaxEntrySize = NodeRendezvous::MAX_FAILURE_TEXT + 64;

// Reads at most `limit` bytes of the file at `path` (relative to `dir_fd` when it is
// not AT_FDCWD), never following a symbolic link. Absent when it cannot be read; then
// `error`, when given, holds the errno.
std::optional<std::string> read_small_file(int dir_fd, const std::string& path, std::size_t limit,
                                           struct stat* info = nullptr, int* error = nullptr) {
  UniqueFd fd(::openat(dir_fd, path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (error != nullptr) *error = errno;
    return std::nullopt;
  }
  if (info != nullptr && ::fstat(fd.get(), info) != 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  while (text.size() < limit) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  if (text.size() > limit) text.resize(limit);
  return text;
}

struct ProcessStat {
  pid_t parent = 0;
  unsigned long long start_time = 0;
};

// The parent and start time of `pid`, from /proc/PID/stat.
std::optional<ProcessStat> read_stat(pid_t pid) {
  const std::optional<std::string> stat = read_small_file(AT_FDCWD, "/proc/" + std::to_string(pid) + "/stat", 4096);
  if (!stat) return std::nullopt;
  // The command name, in parentheses, may hold blanks and parentheses itself.
  const std::size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  // After the name: state (field 3), parent (4), ..., start time (22).
  const char* cursor = stat->c_str() + close + 1;
  ProcessStat result;
  for (int field = 3; field <= 22; ++field) {
    while (*cursor == ' ') ++cursor;
    if (*cursor == '\0') return std::nullopt;
    char* end = nullptr;
    if (field == 4) result.parent = static_cast<pid_t>(std::strtol(cursor, &end, 10));
    if (field == 22) result.start_time = std::strtoull(cursor, &end, 10);
    while (*cursor != ' ' && *cursor != '\0') ++cursor;
  }
  return result;
}

// True when the initial environment of `pid` holds exactly `assignment` ("NAME=TEXT").
// An environment that cannot be read (another user's process) counts as not holding it.
bool environment_holds(pid_t pid, const std::string& assignment) {
  const std::optional<std::string> environ =
      read_small_file(AT_FDCWD, "/proc/" + std::to_string(pid) + "/environ", 1 << 20);
  if (!environ) return false;
  std::string_view rest = *environ;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\0');
    if (rest.substr(0, end) == assignment) return true;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  return false;
}

std::string boot_id() {
  const std::optional<std::string> text = read_small_file(AT_FDCWD, "/proc/sys/kernel/random/boot_id", 128);
  return text ? std::string(trim_bytes(*text)) : std::string();
}

// The pid namespace in which this process sees pids, by the inode of its link; empty
// when /proc cannot tell. Containers on one kernel share the boot id but not this.
std::string pid_namespace() {
  struct stat info {};
  if (::stat("/proc/self/ns/pid", &info) != 0) return {};
  return std::to_string(info.st_ino);
}

// The launcher process an entry's name stands for:
// "<boot id>-<pid namespace>-<pid>-<start time>". The boot id holds dashes itself.
struct EntryName {
  std::string_view boot;
  std::string_view pid_namespace;
  pid_t pid = 0;
  unsigned long long start_time = 0;
};

std::optional<EntryName> parse_entry_name(std::string_view name) {
  std::size_t cuts[3];
  std::size_t end = name.size();
  for (std::size_t& cut : cuts) {
    if (end == 0) return std::nullopt;
    cut = name.rfind('-', end - 1);
    if (cut == std::string_view::npos || cut == 0 || cut + 1 == end) return std::nullopt;
    end = cut;
  }
  const auto number = [&](std::size_t from, std::size_t to, unsigned long long& value) {
    const std::string text(name.substr(from, to - from));
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    value = std::strtoull(text.c_str(), nullptr, 10);
    return true;
  };
  EntryName entry;
  unsigned long long pid = 0;
  unsigned long long ns = 0;
  if (!number(cuts[0] + 1, name.size(), entry.start_time) || !number(cuts[1] + 1, cuts[0], pid) ||
      !number(cuts[2] + 1, cuts[1], ns) || pid == 0 || pid > static_cast<unsigned long long>(INT32_MAX)) {
    return std::nullopt;
  }
  entry.boot = name.substr(0, cuts[2]);
  entry.pid_namespace = name.substr(cuts[2] + 1, cuts[1] - cuts[2] - 1);
  entry.pid = static_cast<pid_t>(pid);
  return entry;
}

// Removes the entries of this boot and this pid namespace whose launcher process has
// ended: those of jobs whose node master could not withdraw its entry. The pid of an
// entry of another namespace (another container of this kernel) means nothing here.
void prune(int dir_fd, const std::string& boot, const std::string& pid_namespace) {
  for (const std::string& name : directory_entries(dir_fd)) {
    const std::optional<EntryName> entry = parse_entry_name(name);
    if (!entry || entry->boot != boot || entry->pid_namespace != pid_namespace) continue;
    const std::optional<ProcessStat> launcher = read_stat(entry->pid);
    if (launcher && launcher->start_time == entry->start_time) continue;
    ::unlinkat(dir_fd, name.c_str(), 0);
  }
}

// Writes `text` to the entry `key` in `directory` (made, mode 0700, when absent) in one
// rename, then removes the entries there of launchers of this boot and pid namespace
// that have ended. A `private_directory` must be this user's and closed to others: in a
// directory that anyone can write to, anyone can make one of that name first.
bool write_entry(const std::string& directory, const std::string& key, const std::string& text,
                 bool private_directory, std::string* error) {
  const auto fail = [&](const std::string& what) {
    if (error != nullptr) *error = what + ": " + std::strerror(errno);
    return false;
  };
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) return fail("cannot make '" + directory + "'");
  UniqueFd dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return fail("cannot open '" + directory + "'");
  if (private_directory) {
    struct stat info {};
    if (::fstat(dir.get(), &info) != 0) return fail("cannot read '" + directory + "'");
    if (info.st_uid != ::geteuid() || (info.st_mode & 0077) != 0) {
      errno = EPERM;
      return fail("'" + directory + "' is not this user's own");
    }
  }

  const std::string temporary = "." + key + "." + std::to_string(::getpid()) + ".tmp";
  {
    UniqueFd file(::openat(dir.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) return fail("cannot write '" + directory + "/" + temporary + "'");
    ssize_t written;
    do {
      written = ::write(file.get(), text.data(), text.size());
    } while (written < 0 && errno == EINTR);
    if (written != static_cast<ssize_t>(text.size())) {
      const int saved = errno;
      ::unlinkat(dir.get(), temporary.c_str(), 0);
      errno = saved != 0 ? saved : EIO;
      return fail("cannot write '" + directory + "/" + temporary + "'");
    }
  }
  // Readers see either no entry or a whole one.
  if (::renameat(dir.get(), temporary.c_str(), dir.get(), key.c_str()) != 0) {
    const int saved = errno;
    ::unlinkat(dir.get(), temporary.c_str(), 0);
    errno = saved;
    return fail("cannot write '" + directory + "/" + key + "'");
  }
  // Only the processes of this boot and this pid namespace can be looked up here.
  const std::string boot = boot_id();
  const std::string ns = pid_namespace();
  if (!boot.empty() && !ns.empty()) prune(dir.get(), boot, ns);
  return true;
}

std::string rank_text(long global_rank) { return std::to_string(global_rank) + "\n"; }

// A short digest of `text` (FNV-1a, 64 bits, in hexadecimal), for a file name.
std::string text_digest(const std::string& text) {
  std::uint64_t hash = 14695981039346656037ULL;
  for (const unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ULL;
  }
  char digits[17];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(hash));
  return digits;
}

std::string failure_text(const std::string& why) {
  std::string line = why.substr(0, NodeRendezvous::MAX_FAILURE_TEXT);
  std::replace(line.begin(), line.end(), '\n', ' ');
  return std::string(kFailed) + "\n" + line + "\n";
}

}  // namespace

std::optional<LauncherProcess> find_launcher_process(pid_t self, const RankVariable& rank_variable) {
  const std::optional<ProcessStat> own = read_stat(self);
  if (!own) return std::nullopt;
  const std::string assignment = rank_variable.name + "=" + rank_variable.text;
  ProcessStat child = *own;
  for (int step = 0; step <= kMaxWrappers; ++step) {
    const pid_t candidate = child.parent;
    if (candidate <= 1) return std::nullopt;
    const std::optional<ProcessStat> stat = read_stat(candidate);
    // A parent that started after its child is a new process under the pid of one that
    // has ended meanwhile.
    if (!stat || stat->start_time > child.start_time) return std::nullopt;
    if (!environment_holds(candidate, assignment)) {
      const std::string boot = boot_id();
      const std::string ns = pid_namespace();
      if (boot.empty() || ns.empty()) return std::nullopt;
      LauncherProcess launcher;
      launcher.pid = candidate;
      launcher.start_time = stat->start_time;
      launcher.key = boot + "-" + ns + "-" + std::to_string(candidate) + "-" + std::to_string(stat->start_time);
      return launcher;
    }
    child = *stat;
  }
  return std::nullopt;
}

std::optional<LauncherProcess> find_launcher_of(pid_t pid) {
  const std::optional<std::string> environ =
      read_small_file(AT_FDCWD, "/proc/" + std::to_string(pid) + "/environ", 1 << 20);
  if (!environ) return std::nullopt;
  const std::optional<RankVariable> variable = global_rank_variable_in(*environ);
  if (!variable) return std::nullopt;
  return find_launcher_process(pid, *variable);
}

std::optional<unsigned long long> process_start_time(pid_t pid) {
  const std::optional<ProcessStat> stat = read_stat(pid);
  if (!stat) return std::nullopt;
  return stat->start_time;
}

NodeRendezvous::NodeRendezvous(const std::string& root_dir, std::string key)
    : directory_(root_dir + "/" + NODE_MASTERS_DIRECTORY),
      key_(std::move(key)),
      node_local_directory_(std::string(NODE_LOCAL_DIRECTORY) + "/agent-node-masters-" +
                            std::to_string(::geteuid()) + "-" + text_digest(root_dir)) {}

bool NodeRendezvous::publish(long global_rank, std::string* error) const { return write(rank_text(global_rank), error); }

bool NodeRendezvous::publish_failure(const std::string& why, std::string* error) const {
  std::string root_error;
  if (write(failure_text(why), &root_error)) return true;
  std::string local_error;
  if (write_node_local(failure_text(why), &local_error)) return true;
  if (error != nullptr) *error = root_error + "; and " + local_error;
  return false;
}


bool NodeRendezvous::write(const std::string& text, std::string* error) const {
  return write_entry(directory_, key_, text, /*private_directory=*/false, error);
}

bool NodeRendezvous::write_node_local(const std::string& text, std::string* error) const {
  return write_entry(node_local_directory_, key_, text, /*private_directory=*/true, error);
}

namespace {

// What the entry at `path` says; `entry.problem` when it cannot be read though it may be
// there.
NodeRendezvous::Entry read_entry(const std::string& path) {
  NodeRendezvous::Entry entry;
  entry.path = path;
  struct stat info {};
  int error = 0;
  const std::optional<std::string> text = read_small_file(AT_FDCWD, path, kMaxEntrySize, &info, &error);
  if (!text) {
    if (error != 0 && error != ENOENT) entry.problem = "cannot read '" + path + "': " + std::strerror(error);
    return entry;
  }
  // Only this user's own node master (or root) writes an entry that may be believed.
  if (!S_ISREG(info.st_mode) || (info.st_uid != ::geteuid() && info.st_uid != 0)) return entry;
  const std::size_t line_end = text->find('\n');
  if (std::string_view(*text).substr(0, line_end) == kFailed && line_end != std::string::npos) {
    entry.failure = std::string(trim_bytes(std::string_view(*text).substr(line_end + 1)));
    return entry;
  }
  const std::optional<long> rank = parse_rank_text(*text);
  if (rank && *rank >= 0) entry.rank = rank;
  return entry;
}

}  // namespace

NodeRendezvous::Entry NodeRendezvous::read() const {
  Entry entry = read_entry(entry_path());
  if (entry.rank || entry.failure) return entry;
  Entry local = read_entry(node_local_entry_path());
  if (local.failure) return local;
  return entry;
}

void NodeRendezvous::remove_if_holding(const std::string& path, const std::string& text) const {
  const std::optional<std::string> held = read_small_file(AT_FDCWD, path, kMaxEntrySize);
  if (held == text) ::unlink(path.c_str());
}

void NodeRendezvous::withdraw(long global_rank) const { remove_if_holding(entry_path(), rank_text(global_rank)); }

void NodeRendezvous::withdraw_failure(const std::string& why) const {
  remove_if_holding(entry_path(), failure_text(why));
  remove_if_holding(node_local_entry_path(), failure_text(why));
}

}  // namespace agent
