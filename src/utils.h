// Rank identity, directories and input checks.
//
// The rank lookups read the launcher's variables; the agent never changes its own
// environment, so they may be called from any thread at any time.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace agent {

inline constexpr long MIN_SSH_PORT = 1;
inline constexpr long MAX_SSH_PORT = 65535;
inline constexpr long MIN_DEADLOCK_INTERVAL = 10;
inline constexpr long MAX_DEADLOCK_INTERVAL = 60;
inline constexpr const char* NAME_PATTERN = R"(^[a-zA-Z0-9_\+\-\(\)][a-zA-Z0-9_\+\-\(\)\.]{0,63}$)";

// ---- Rank identity -------------------------------------------------------------

// The rank from the first of OMPI_COMM_WORLD_RANK (Open MPI), MPI_RANKID, PMI_RANK
// (MPICH's hydra, Slurm's --mpi=pmi2), PMI_ID (hydra with -pmi-port), SLURM_PROCID
// (Slurm) that is set to a non-empty value; absent when none is. A value that is not a
// decimal integer also gives absent (see rank_variable_warnings()).
std::optional<long> get_global_rank();
// Likewise from OMPI_COMM_WORLD_LOCAL_RANK, MPI_LOCALRANKID, SLURM_LOCALID.
std::optional<long> get_local_rank();
// Reads a rank variable's text: surrounding white space, a sign and leading zeros are
// allowed. Absent for anything else, and for values beyond a long.
std::optional<long> parse_rank_text(const std::string& text);

// The variable the global rank is read from: the first of its list with a non-empty
// value; absent when none has one.
struct RankVariable {
  std::string name;
  std::string text;
};
std::optional<RankVariable> global_rank_variable();
// The same for another process's environment, given as its NUL-separated "NAME=VALUE"
// texts (the content of /proc/PID/environ).
std::optional<RankVariable> global_rank_variable_in(std::string_view environment);
// One line for each rank variable whose text was chosen but could not be read, for the
// log once it is set up.
std::vector<std::string> rank_variable_warnings();

// True when `rank` is absent or 0.
bool is_master_rank(std::optional<long> rank);
// True when this agent is its node's master (no local rank, or local rank 0).
bool is_local_master();
// Global rank minus local rank: the global rank of this node's master when the launcher
// places ranks in blocks (consecutive global ranks on a node). Absent when either rank
// is absent (or the difference does not fit a long). See node_master.h for how a
// non-master finds its master under any placement.
std::optional<long> find_local_master();
// Likewise, for callers that have made sure both ranks are present.
// REQUIRES: both ranks present; throws std::logic_error otherwise.
long get_local_master();
long get_pid();

// The descriptors that the launcher named in this process's environment for the rank to
// keep (PMI_FD: PMI over an inherited socket, from hydra's default mode and Slurm's
// --mpi=pmi2), those that are open in this process, in table order without repeats.
// Empty for launchers that hand over no descriptor (Open MPI, hydra with -pmi-port,
// plain Slurm).
std::vector<int> get_launcher_descriptors();

// ---- Directories ---------------------------------------------------------------

// The directory of the agent's executable, symbolic links resolved; empty when it
// cannot be found.
std::string get_executable_directory();
// Its parent: the root directory; empty when the executable cannot be found.
std::string get_work_directory();
// `root` joined with "rank" and the decimal rank, e.g. /opt/dbg/rank8.
std::string rank_directory(const std::string& root, long rank);

// The names in the directory open as `dir_fd`, "." and ".." left out; empty when it
// cannot be read. `dir_fd` stays open and keeps its position.
std::vector<std::string> directory_entries(int dir_fd);

// Removes the directory `path` with everything below it, never following a symbolic
// link (neither `path` itself nor anything inside); ignores every error. Does nothing
// when `path` is not a directory or is a symbolic link.
void delete_dir(const std::string& path);
// Empties the directory open as `dir_fd` but for the entry named `keep` (none when
// empty), never following a symbolic link; ignores every error.
void delete_dir_contents(int dir_fd, const std::string& keep = "");
// Removes the file `path`. When nothing or a directory stands there, logs the error at
// DEBUG and returns true; other failures return false.
bool delete_file(const std::string& path);

// ---- Input checks --------------------------------------------------------------

// The only error that carries a message for the user.
class InputError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A natural number: one or more decimal digits of any script, nothing else.
bool check_param_is_natural_integer(const std::string& param);
// The value of a text that passed check_param_is_natural_integer(); absent when it
// does not fit a long.
std::optional<long> natural_value(const std::string& param);
bool check_task_name_is_valid(const std::string& task_name);

void pre_check_deadlock_interval(const std::string& deadlock_interval);  // throws InputError
void pre_check_task_name(const std::string& task_name);                  // throws InputError
void pre_check_ssh_port(const std::string& ssh_port);                    // throws InputError

}  // namespace agent
