#include "utils.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "log.h"
#include "text.h"
#include "unique_fd.h"

namespace agent {

namespace {

// Empties the directory open as `dir_fd`, never following a symbolic link.
void remove_contents(int dir_fd, const std::string& keep = "") {
  for (const std::string& name : directory_entries(dir_fd)) {
    if (name == keep) continue;
    if (::unlinkat(dir_fd, name.c_str(), 0) == 0) continue;
    if (errno != EISDIR && errno != EPERM) continue;
    // O_NOFOLLOW: a link that replaced the directory meanwhile is not entered.
    UniqueFd child(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!child) continue;
    remove_contents(child.get());
    ::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR);
  }
}

// The code point of digit zero of every run of decimal digits (general category Nd,
// Unicode 15.0). Each run holds the ten digits zero to nine in order, so one entry
// stands for a whole script's digits.
constexpr char32_t kDigitZeros[] = {
    0x0030,  0x0660,  0x06F0,  0x07C0,  0x0966,  0x09E6,  0x0A66,  0x0AE6,  0x0B66,  0x0BE6,
    0x0C66,  0x0CE6,  0x0D66,  0x0DE6,  0x0E50,  0x0ED0,  0x0F20,  0x1040,  0x1090,  0x17E0,
    0x1810,  0x1946,  0x19D0,  0x1A80,  0x1A90,  0x1B50,  0x1BB0,  0x1C40,  0x1C50,  0xA620,
    0xA8D0,  0xA900,  0xA9D0,  0xA9F0,  0xAA50,  0xABF0,  0xFF10,  0x104A0, 0x10D30, 0x11066,
    0x110F0, 0x11136, 0x111D0, 0x112F0, 0x11450, 0x114D0, 0x11650, 0x116C0, 0x11730, 0x118E0,
    0x11950, 0x11C50, 0x11D50, 0x11DA0, 0x11F50, 0x16A60, 0x16AC0, 0x16B50, 0x1D7CE, 0x1D7D8,
    0x1D7E2, 0x1D7EC, 0x1D7F6, 0x1E140, 0x1E2F0, 0x1E4F0, 0x1E950, 0x1FBF0,
};

// The value of the decimal digit `c`, or -1 when `c` is none.
int digit_value(char32_t c) {
  if (c >= U'0' && c <= U'9') return static_cast<int>(c - U'0');
  // The zero at or below `c`; `c` is its digit when it lies within the ten after it.
  const auto after = std::upper_bound(std::begin(kDigitZeros), std::end(kDigitZeros), c);
  if (after == std::begin(kDigitZeros)) return -1;
  const char32_t zero = *std::prev(after);
  return c - zero < 10 ? static_cast<int>(c - zero) : -1;
}

enum class DigitsResult { kValue, kNotDigits, kTooLarge };

// Reads `text` as one or more decimal digits of any script into `value`, up to `limit`.
// Reading goes on past the limit, so that a huge text with a stray non-digit still
// counts as no number at all.
DigitsResult read_digits(std::string_view text, std::uint64_t limit, std::uint64_t& value) {
  if (text.empty()) return DigitsResult::kNotDigits;
  bool too_large = false;
  value = 0;
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = 0;
    const std::size_t length = decode_utf8_at(text, i, c);
    if (length == 0) return DigitsResult::kNotDigits;
    const int digit = digit_value(c);
    if (digit < 0) return DigitsResult::kNotDigits;
    i += length;
    if (too_large) continue;
    const auto d = static_cast<std::uint64_t>(digit);
    if (value > (limit - d) / 10) {
      too_large = true;
    } else {
      value = value * 10 + d;
    }
  }
  return too_large ? DigitsResult::kTooLarge : DigitsResult::kValue;
}

enum class RankText { kValue, kNotInteger, kOutOfRange };

RankText read_rank_text(const std::string& text, long& rank) {
  std::string_view rest = trim_text(text);
  bool negative = false;
  if (!rest.empty() && (rest.front() == '+' || rest.front() == '-')) {
    negative = rest.front() == '-';
    rest.remove_prefix(1);
  }
  // The magnitude of LONG_MIN is one more than LONG_MAX.
  const std::uint64_t limit = static_cast<std::uint64_t>(LONG_MAX) + (negative ? 1 : 0);
  std::uint64_t magnitude = 0;
  switch (read_digits(rest, limit, magnitude)) {
    case DigitsResult::kNotDigits:
      return RankText::kNotInteger;
    case DigitsResult::kTooLarge:
      return RankText::kOutOfRange;
    case DigitsResult::kValue:
      break;
  }
  if (negative) {
    rank = magnitude == limit ? LONG_MIN : -static_cast<long>(magnitude);
  } else {
    rank = static_cast<long>(magnitude);
  }
  return RankText::kValue;
}

// Each launcher's variables, most specific first: Open MPI, MPICH's hydra (PMI_RANK, and
// PMI_ID with -pmi-port), then Slurm. A launcher started inside a Slurm job passes the job's
// SLURM_PROCID on to every rank it starts (an sbatch script has SLURM_PROCID=0), so Slurm's
// variables can only be the last resort.
constexpr const char* kGlobalRankVariables[] = {"OMPI_COMM_WORLD_RANK", "MPI_RANKID", "PMI_RANK", "PMI_ID",
                                                "SLURM_PROCID"};
constexpr const char* kLocalRankVariables[] = {"OMPI_COMM_WORLD_LOCAL_RANK", "MPI_LOCALRANKID",
                                               "SLURM_LOCALID"};
// Variables in which a launcher names a descriptor that its rank inherits and must keep:
// PMI over an inherited socket (hydra's default mode, Slurm's --mpi=pmi2).
constexpr const char* kLauncherDescriptorVariables[] = {"PMI_FD"};

struct ChosenVariable {
  const char* name = nullptr;  // null when none of the variables has a non-empty value
  std::string text;
};

template <std::size_t N>
ChosenVariable choose_variable(const char* const (&names)[N]) {
  for (const char* name : names) {
    const char* value = std::getenv(name);
    // A variable set to the empty text counts as not set.
    if (value != nullptr && value[0] != '\0') return {name, value};
  }
  return {};
}

template <std::size_t N>
std::optional<long> rank_from(const char* const (&names)[N]) {
  const ChosenVariable chosen = choose_variable(names);
  if (chosen.name == nullptr) return std::nullopt;
  long rank = 0;
  if (read_rank_text(chosen.text, rank) != RankText::kValue) return std::nullopt;
  return rank;
}

template <std::size_t N>
void add_rank_warning(const char* const (&names)[N], std::vector<std::string>& lines) {
  const ChosenVariable chosen = choose_variable(names);
  if (chosen.name == nullptr) return;
  long rank = 0;
  switch (read_rank_text(chosen.text, rank)) {
    case RankText::kValue:
      return;
    case RankText::kNotInteger:
      lines.push_back(agent_log::format("Ignoring rank variable %s: '%s' is not an integer.",
                                        chosen.name, chosen.text));
      return;
    case RankText::kOutOfRange:
      lines.push_back(agent_log::format("Ignoring rank variable %s: '%s' is out of range.",
                                        chosen.name, chosen.text));
      return;
  }
}

const char* const kIntervalMessage = "Invalid lock wait timeout. Enter an integer ranging from 10 to 60.";
const char* const kTaskNameMessage =
    "The task name can contain 1 to 64 characters, including only letters, digits, and special "
    "characters _-+.() and cannot start with a period (.).";
const char* const kPortMessage = "Invalid port number. Enter an integer ranging from 1 to 65535.";

bool is_in_range(const std::string& param, long low, long high) {
  const std::optional<long> value = natural_value(param);
  return value && *value >= low && *value <= high;
}

// ASCII only, whatever the locale says is a letter.
bool is_name_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '+' || c == '-' || c == '(' || c == ')';
}

}  // namespace

// ---- Rank identity -------------------------------------------------------------

std::optional<long> parse_rank_text(const std::string& text) {
  long rank = 0;
  if (read_rank_text(text, rank) != RankText::kValue) return std::nullopt;
  return rank;
}

std::optional<RankVariable> global_rank_variable() {
  ChosenVariable chosen = choose_variable(kGlobalRankVariables);
  if (chosen.name == nullptr) return std::nullopt;
  return RankVariable{chosen.name, std::move(chosen.text)};
}

std::optional<RankVariable> global_rank_variable_in(std::string_view environment) {
  for (const char* name : kGlobalRankVariables) {
    const std::string prefix = std::string(name) + "=";
    std::string_view rest = environment;
    while (!rest.empty()) {
      const std::size_t end = rest.find('\0');
      const std::string_view entry = rest.substr(0, end);
      // As getenv() would see it: the first assignment of a name counts.
      if (entry.substr(0, prefix.size()) == prefix) {
        if (entry.size() > prefix.size()) return RankVariable{name, std::string(entry.substr(prefix.size()))};
        break;
      }
      if (end == std::string_view::npos) break;
      rest.remove_prefix(end + 1);
    }
  }
  return std::nullopt;
}

std::optional<long> get_global_rank() { return rank_from(kGlobalRankVariables); }

std::optional<long> get_local_rank() { return rank_from(kLocalRankVariables); }

std::vector<std::string> rank_variable_warnings() {
  std::vector<std::string> lines;
  add_rank_warning(kGlobalRankVariables, lines);
  add_rank_warning(kLocalRankVariables, lines);
  return lines;
}

bool is_master_rank(std::optional<long> rank) { return !rank || *rank == 0; }

bool is_local_master() { return is_master_rank(get_local_rank()); }

std::optional<long> find_local_master() {
  const std::optional<long> global = get_global_rank();
  const std::optional<long> local = get_local_rank();
  if (!global || !local) return std::nullopt;
  long master = 0;
  if (__builtin_sub_overflow(*global, *local, &master)) return std::nullopt;
  return master;
}

long get_local_master() {
  const std::optional<long> master = find_local_master();
  if (!master) throw std::logic_error("the node master's rank needs both the global and the local rank");
  return *master;
}

long get_pid() { return static_cast<long>(::getpid()); }

std::vector<int> get_launcher_descriptors() {
  std::vector<int> descriptors;
  for (const char* name : kLauncherDescriptorVariables) {
    const char* value = std::getenv(name);
    if (value == nullptr) continue;
    const std::optional<long> fd = parse_rank_text(value);
    if (!fd || *fd < 0 || *fd > INT_MAX) continue;
    const int number = static_cast<int>(*fd);
    if (::fcntl(number, F_GETFD) < 0) continue;  // not open: nothing to keep
    if (std::find(descriptors.begin(), descriptors.end(), number) == descriptors.end()) {
      descriptors.push_back(number);
    }
  }
  return descriptors;
}

// ---- Directories ---------------------------------------------------------------

std::string get_executable_directory() {
  std::error_code error;
  const std::filesystem::path executable = std::filesystem::canonical("/proc/self/exe", error);
  if (error) return {};
  return executable.parent_path().string();
}

std::string get_work_directory() {
  const std::string directory = get_executable_directory();
  if (directory.empty()) return {};
  return std::filesystem::path(directory).parent_path().string();
}

std::string rank_directory(const std::string& root, long rank) {
  return (std::filesystem::path(root) / ("rank" + std::to_string(rank))).string();
}

std::vector<std::string> directory_entries(int dir_fd) {
  std::vector<std::string> names;
  // A directory stream of its own, so that `dir_fd` is neither closed nor moved.
  UniqueFd listing(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing) return names;
  DIR* dir = ::fdopendir(listing.get());
  if (dir == nullptr) return names;
  listing.release();
  while (const dirent* entry = ::readdir(dir)) {
    const char* name = entry->d_name;
    if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

void delete_dir(const std::string& path) {
  // A trailing slash would make lstat() and O_NOFOLLOW follow a link named by `path`
  // into its target, so "link/" is taken as the link itself.
  std::string own = path;
  while (own.size() > 1 && own.back() == '/') own.pop_back();
  struct stat st {};
  if (::lstat(own.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  UniqueFd dir(::open(own.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return;
  remove_contents(dir.get());
  ::rmdir(own.c_str());
}

void delete_dir_contents(int dir_fd, const std::string& keep) { remove_contents(dir_fd, keep); }

bool delete_file(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return true;
  const int error = errno;
  if (error == ENOENT || error == EISDIR || error == EPERM) {
    struct stat st {};
    const bool is_dir = ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (error == ENOENT || is_dir) {
      LOG_DEBUG("[Errno %s] %s: '%s'", error == ENOENT ? ENOENT : EISDIR,
                std::strerror(error == ENOENT ? ENOENT : EISDIR), path);
      return true;
    }
  }
  return false;
}

// ---- Input checks --------------------------------------------------------------

bool check_param_is_natural_integer(const std::string& param) {
  std::uint64_t value = 0;
  return read_digits(param, static_cast<std::uint64_t>(LONG_MAX), value) != DigitsResult::kNotDigits;
}

std::optional<long> natural_value(const std::string& param) {
  std::uint64_t value = 0;
  if (read_digits(param, static_cast<std::uint64_t>(LONG_MAX), value) != DigitsResult::kValue) {
    return std::nullopt;
  }
  return static_cast<long>(value);
}

bool check_task_name_is_valid(const std::string& task_name) {
  // The hand-written form of NAME_PATTERN; unlike a "$" anchor it also refuses a
  // trailing line feed.
  if (task_name.empty() || task_name.size() > 64) return false;
  if (!is_name_character(task_name.front())) return false;
  return std::all_of(task_name.begin() + 1, task_name.end(),
                     [](char c) { return c == '.' || is_name_character(c); });
}

void pre_check_deadlock_interval(const std::string& deadlock_interval) {
  if (!is_in_range(deadlock_interval, MIN_DEADLOCK_INTERVAL, MAX_DEADLOCK_INTERVAL)) {
    throw InputError(kIntervalMessage);
  }
}

void pre_check_task_name(const std::string& task_name) {
  if (!check_task_name_is_valid(task_name)) throw InputError(kTaskNameMessage);
}

void pre_check_ssh_port(const std::string& ssh_port) {
  if (!is_in_range(ssh_port, MIN_SSH_PORT, MAX_SSH_PORT)) throw InputError(kPortMessage);
}

}  // namespace agent
