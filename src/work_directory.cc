#include "work_directory.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <vector>

#include "utils.h"

namespace agent {

namespace {

// Attempts before a claim gives up: each is lost only to another start that replaced
// the log in the same instant.
constexpr int kAttempts = 16;

// What every message about a shared root directory ends with.
constexpr const char* kOwnRoot =
    "Give each job that runs at the same time, and each user, a root directory of their own (see the README, "
    "\"Several jobs and several users\").";

std::string system_error(int error) { return std::strerror(error); }

// "user NAME (uid N)", or "uid N" when the name cannot be found.
std::string describe_user(uid_t uid) {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr) {
    return std::string("user ") + found->pw_name + " (uid " + std::to_string(uid) + ")";
  }
  return "uid " + std::to_string(uid);
}

// True when `name` in the directory `dir` is the file open as `fd`.
bool stands_at(int dir, const char* name, int fd) {
  struct stat there {};
  struct stat open {};
  return ::fstatat(dir, name, &there, AT_SYMLINK_NOFOLLOW) == 0 && ::fstat(fd, &open) == 0 &&
         there.st_dev == open.st_dev && there.st_ino == open.st_ino;
}

// Removes whatever stands at `name` in `dir`: a file, a link, or a directory with all in it.
void remove_entry(int dir, const char* name) {
  if (::unlinkat(dir, name, 0) == 0) return;
  UniqueFd inner(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!inner) return;
  delete_dir_contents(inner.get());
  ::unlinkat(dir, name, AT_REMOVEDIR);
}

// The agent that holds a log names its pid in every line ("[processID:4711]").
std::string holder_of(int log) {
  char buffer[512];
  const ssize_t n = ::pread(log, buffer, sizeof buffer, 0);
  if (n <= 0) return "";
  const std::string_view text(buffer, static_cast<std::size_t>(n));
  static constexpr std::string_view kMarker = "[processID:";
  const std::size_t at = text.find(kMarker);
  if (at == std::string_view::npos) return "";
  const std::size_t digits = at + kMarker.size();
  const std::size_t end = text.find(']', digits);
  if (end == std::string_view::npos || end == digits) return "";
  return std::string(text.substr(digits, end - digits));
}

std::string in_use(const std::string& path, int log) {
  const std::string holder = holder_of(log);
  return "The work directory '" + path + "' is in use by a rank of another job that is still running (" +
         (holder.empty() ? std::string("its agent") : "agent pid " + holder) + " holds '" + path + "/" +
         WorkDirectory::LOG_FILE + "'), so this rank cannot have it: two jobs with the same root directory must not "
         "run at the same time. " + kOwnRoot;
}

std::string cannot_make(const std::string& path, const std::string& what, int error) {
  std::string text = "Failed to create the work directory '" + path + "': " + what + system_error(error) + ".";
  if (error == EACCES || error == EPERM || error == EROFS) {
    const std::string root = std::filesystem::path(path).parent_path().string();
    text += " The job's user must be able to write to the root directory '" + root + "'. " + kOwnRoot;
  } else if (error == ENOSPC || error == EDQUOT) {
    text += " Free space on its file system, or install a root directory where there is room.";
  }
  return text;
}

}  // namespace

std::optional<WorkDirectory> WorkDirectory::claim(const std::string& path, std::string* error) {
  const auto fail = [&](std::string text) -> std::optional<WorkDirectory> {
    if (error != nullptr) *error = std::move(text);
    return std::nullopt;
  };
  const auto not_a_directory = [&] {
    return fail("Failed to create the work directory '" + path +
                "': something other than a directory (a file or a symbolic link) stands there. Remove it, or "
                "install a root directory of your own.");
  };
  const auto not_own = [&](uid_t owner) {
    return fail("The work directory '" + path + "' belongs to " + describe_user(owner) + ", not to this " +
                describe_user(::geteuid()) + ": another user has run a job with this root directory. " + kOwnRoot);
  };
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return fail(cannot_make(path, "", errno));
  // Told before it is opened: another user's directory is seldom readable to this one.
  struct stat info {};
  if (::lstat(path.c_str(), &info) == 0) {
    if (!S_ISDIR(info.st_mode)) return not_a_directory();
    if (info.st_uid != ::geteuid()) return not_own(info.st_uid);
  }
  UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    if (errno == ELOOP || errno == ENOTDIR) return not_a_directory();
    return fail(cannot_make(path, "", errno));
  }
  if (::fstat(dir.get(), &info) != 0) return fail(cannot_make(path, "", errno));
  if (info.st_uid != ::geteuid()) return not_own(info.st_uid);
  if (::fchmod(dir.get(), 0700) != 0) return fail(cannot_make(path, "cannot set its mode: ", errno));

  const std::string fresh_name = ".agent.log." + std::to_string(::getpid());
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    constexpr int kOpen = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    UniqueFd log(::openat(dir.get(), LOG_FILE, O_RDWR | kOpen));
    // A log this user may not write (a umask that took the owner's write bit) is still
    // locked while its rank runs.
    if (!log && errno == EACCES) log.reset(::openat(dir.get(), LOG_FILE, O_RDONLY | kOpen));
    if (!log) {
      if (errno == ELOOP || errno == EISDIR || errno == ENXIO) {
        // A link, a directory, a socket: nothing an agent writes its log to.
        remove_entry(dir.get(), LOG_FILE);
        continue;
      }
      if (errno != ENOENT) return fail(cannot_make(path, "cannot open its log: ", errno));
      UniqueFd created(::openat(dir.get(), LOG_FILE, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
      if (!created) {
        if (errno == EEXIST) continue;
        return fail(cannot_make(path, "cannot create its log: ", errno));
      }
      // Another start that found it first holds it now, and replaces it.
      if (::flock(created.get(), LOCK_EX | LOCK_NB) != 0) return fail(in_use(path, created.get()));
      if (!stands_at(dir.get(), LOG_FILE, created.get())) continue;
      delete_dir_contents(dir.get(), LOG_FILE);
      return WorkDirectory(path, std::move(created));
    }
    struct stat log_info {};
    if (::fstat(log.get(), &log_info) != 0 || !S_ISREG(log_info.st_mode)) {
      log.reset();
      remove_entry(dir.get(), LOG_FILE);
      continue;
    }
    if (::flock(log.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno == EWOULDBLOCK) return fail(in_use(path, log.get()));
      return fail(cannot_make(path, "cannot lock its log: ", errno));
    }
    // Replaced between the open and the lock by a start that held it before.
    if (!stands_at(dir.get(), LOG_FILE, log.get())) continue;

    // The rank that wrote this log has ended: a fresh log takes its place.
    ::unlinkat(dir.get(), fresh_name.c_str(), 0);
    UniqueFd fresh(
        ::openat(dir.get(), fresh_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fresh) return fail(cannot_make(path, "cannot create its log: ", errno));
    if (::flock(fresh.get(), LOCK_EX | LOCK_NB) != 0 ||
        ::renameat(dir.get(), fresh_name.c_str(), dir.get(), LOG_FILE) != 0) {
      const int saved = errno;
      ::unlinkat(dir.get(), fresh_name.c_str(), 0);
      return fail(cannot_make(path, "cannot replace its log: ", saved));
    }
    log.reset();
    delete_dir_contents(dir.get(), LOG_FILE);
    return WorkDirectory(path, std::move(fresh));
  }
  return fail("Failed to create the work directory '" + path + "': its log was replaced " +
              std::to_string(kAttempts) + " times while this rank tried to claim it. " + kOwnRoot);
}

}  // namespace agent
