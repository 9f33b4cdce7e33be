#include "node_rendezvous.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "text.h"
#include "unique_fd.h"

namespace agent {

namespace {

// Longer ancestor chains than this are no launcher's.
constexpr int kMaxWrappers = 16;
// An entry holds a decimal rank and a line feed.
constexpr std::size_t kMaxEntrySize = 64;

// Reads at most `limit` bytes of the file at `path` (relative to `dir_fd` when it is
// not AT_FDCWD), never following a symbolic link. Absent when it cannot be read.
std::optional<std::string> read_small_file(int dir_fd, const std::string& path, std::size_t limit,
                                           struct stat* info = nullptr) {
  UniqueFd fd(::openat(dir_fd, path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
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

// The launcher process an entry's name stands for: "<boot id>-<pid>-<start time>".
struct EntryName {
  std::string_view boot;
  pid_t pid = 0;
  unsigned long long start_time = 0;
};

std::optional<EntryName> parse_entry_name(std::string_view name) {
  const std::size_t second = name.rfind('-');
  if (second == std::string_view::npos || second == 0) return std::nullopt;
  const std::size_t first = name.rfind('-', second - 1);
  if (first == std::string_view::npos) return std::nullopt;
  const std::string pid_text(name.substr(first + 1, second - first - 1));
  const std::string start_text(name.substr(second + 1));
  if (pid_text.empty() || start_text.empty()) return std::nullopt;
  char* end = nullptr;
  EntryName entry;
  entry.boot = name.substr(0, first);
  entry.pid = static_cast<pid_t>(std::strtol(pid_text.c_str(), &end, 10));
  if (*end != '\0' || entry.pid <= 0) return std::nullopt;
  entry.start_time = std::strtoull(start_text.c_str(), &end, 10);
  if (*end != '\0') return std::nullopt;
  return entry;
}

// Removes the entries of this boot whose launcher process has ended: those of jobs whose
// node master could not withdraw its entry.
void prune(int dir_fd, const std::string& boot) {
  for (const std::string& name : directory_entries(dir_fd)) {
    const std::optional<EntryName> entry = parse_entry_name(name);
    if (!entry || entry->boot != boot) continue;
    const std::optional<ProcessStat> launcher = read_stat(entry->pid);
    if (launcher && launcher->start_time == entry->start_time) continue;
    ::unlinkat(dir_fd, name.c_str(), 0);
  }
}

std::optional<long> parse_entry(const std::string& text) {
  const std::optional<long> rank = parse_rank_text(text);
  if (!rank || *rank < 0) return std::nullopt;
  return rank;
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
      if (boot.empty()) return std::nullopt;
      LauncherProcess launcher;
      launcher.pid = candidate;
      launcher.start_time = stat->start_time;
      launcher.key = boot + "-" + std::to_string(candidate) + "-" + std::to_string(stat->start_time);
      return launcher;
    }
    child = *stat;
  }
  return std::nullopt;
}

NodeRendezvous::NodeRendezvous(const std::string& root_dir, std::string key)
    : directory_(root_dir + "/" + NODE_MASTERS_DIRECTORY), key_(std::move(key)) {}

bool NodeRendezvous::publish(long global_rank, std::string* error) const {
  const auto fail = [&](const std::string& what) {
    if (error != nullptr) *error = what + ": " + std::strerror(errno);
    return false;
  };
  if (::mkdir(directory_.c_str(), 0700) != 0 && errno != EEXIST) return fail("cannot make '" + directory_ + "'");
  UniqueFd dir(::open(directory_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return fail("cannot open '" + directory_ + "'");

  const std::string temporary = "." + key_ + "." + std::to_string(::getpid()) + ".tmp";
  const std::string text = std::to_string(global_rank) + "\n";
  {
    UniqueFd file(::openat(dir.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) return fail("cannot write '" + directory_ + "/" + temporary + "'");
    ssize_t written;
    do {
      written = ::write(file.get(), text.data(), text.size());
    } while (written < 0 && errno == EINTR);
    if (written != static_cast<ssize_t>(text.size())) {
      const int saved = errno;
      ::unlinkat(dir.get(), temporary.c_str(), 0);
      errno = saved != 0 ? saved : EIO;
      return fail("cannot write '" + directory_ + "/" + temporary + "'");
    }
  }
  // Readers see either no entry or a whole one.
  if (::renameat(dir.get(), temporary.c_str(), dir.get(), key_.c_str()) != 0) {
    const int saved = errno;
    ::unlinkat(dir.get(), temporary.c_str(), 0);
    errno = saved;
    return fail("cannot write '" + entry_path() + "'");
  }
  // Only this host's processes of this boot can be looked up here.
  const std::string boot = boot_id();
  if (!boot.empty()) prune(dir.get(), boot);
  return true;
}

std::optional<long> NodeRendezvous::lookup() const {
  struct stat info {};
  const std::optional<std::string> text = read_small_file(AT_FDCWD, entry_path(), kMaxEntrySize, &info);
  // Only this user's own node master (or root) writes an entry that may be believed.
  if (!text || !S_ISREG(info.st_mode) || (info.st_uid != ::geteuid() && info.st_uid != 0)) return std::nullopt;
  return parse_entry(*text);
}

void NodeRendezvous::withdraw(long global_rank) const {
  if (lookup() == global_rank) ::unlink(entry_path().c_str());
}

}  // namespace agent
