// The workload's environment built from the agent's, and the rank variables read from
// it. The input, cut at NUL: the root directory, the deadlock interval, then
// environment entries (KEY=VALUE), which also become this process's environment for
// the rank lookups.
//
// Properties: what the agent adds is there once, with the values it must have;
// LD_LIBRARY_PATH holds no empty entry; every other entry of the agent's environment
// passes unchanged and in order; a rank is read exactly when a model of the rank-text
// rule accepts the text of the first variable with a value.
#include <cstddef>
#include <cstdint>
#include <climits>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "launch.h"
#include "utils.h"

extern char** environ;

namespace {

const char* const MANAGED[] = {"LD_PRELOAD", "ROOT_DIR", "DYLD_INSERT_LIBRARIES", "DEADLOCK_INTERVAL",
                               "LD_LIBRARY_PATH"};
const char* const GLOBAL_RANK[] = {"OMPI_COMM_WORLD_RANK", "MPI_RANKID", "PMI_RANK", "PMI_ID", "SLURM_PROCID"};
const char* const LOCAL_RANK[] = {"OMPI_COMM_WORLD_LOCAL_RANK", "MPI_LOCALRANKID", "SLURM_LOCALID"};

bool is_managed(const std::string& key) {
  for (const char* name : MANAGED) {
    if (key == name) return true;
  }
  return false;
}

// Surrounding white space, one sign and decimal digits that fit a long; for ASCII text
// only (digits and white space of other scripts count too, which the model leaves out).
std::optional<long> model_rank(const std::string& text) {
  const std::string space = " \t\n\v\f\r\x1c\x1d\x1e\x1f";
  const std::size_t begin = text.find_first_not_of(space);
  if (begin == std::string::npos) return std::nullopt;
  std::string core = text.substr(begin, text.find_last_not_of(space) - begin + 1);
  bool negative = false;
  if (core[0] == '+' || core[0] == '-') {
    negative = core[0] == '-';
    core.erase(0, 1);
  }
  if (core.empty() || core.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  core.erase(0, std::min(core.find_first_not_of('0'), core.size() - 1));
  const std::string limit = negative ? "9223372036854775808" : "9223372036854775807";
  if (core.size() > limit.size() || (core.size() == limit.size() && core > limit)) return std::nullopt;
  if (negative) return core == limit ? LONG_MIN : -std::stol(core);
  return std::stol(core);
}

// The rank from the first of `names` set to a non-empty value in `env`.
std::optional<long> model_lookup(const std::map<std::string, std::string>& env, const char* const* names,
                                 std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const auto it = env.find(names[i]);
    if (it != env.end() && !it->second.empty()) return model_rank(it->second);
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::vector<std::string> pieces = fuzz::split_at_nul(fuzz::as_text(data, size));
  if (pieces.size() < 2) return 0;
  const std::string root = pieces[0], interval = pieces[1];
  const std::vector<std::string> entries(pieces.begin() + 2, pieces.end());
  const bool loadable = !root.empty() && root[0] == '/';
  const long node_master = static_cast<long>(size % 1000);

  const std::vector<std::string> out = agent::make_workload_environment(entries, root, node_master, interval, loadable);
  std::map<std::string, std::size_t> seen;
  std::vector<std::string> passed;
  for (const std::string& entry : out) {
    const std::size_t eq = entry.find('=');
    FUZZ_CHECK(eq != std::string::npos);
    const std::string key = entry.substr(0, eq), value = entry.substr(eq + 1);
    if (is_managed(key)) {
      FUZZ_CHECK(++seen[key] == 1);
      if (key == "ROOT_DIR") FUZZ_CHECK(value == agent::rank_directory(root, node_master));
      if (key == "DYLD_INSERT_LIBRARIES") FUZZ_CHECK(value == "/dev/null");
      if (key == "DEADLOCK_INTERVAL") FUZZ_CHECK(value == interval);
      if (key == "LD_PRELOAD") {
        const std::string library = "libtrovik.so";
        FUZZ_CHECK(value.size() >= library.size() && value.compare(value.size() - library.size(), library.size(), library) == 0);
      }
      if (key == "LD_LIBRARY_PATH") {
        FUZZ_CHECK(value.empty() || (value.front() != ':' && value.back() != ':' && value.find("::") == std::string::npos));
      }
    } else {
      passed.push_back(entry);
    }
  }
  for (const char* key : {"LD_PRELOAD", "ROOT_DIR", "DYLD_INSERT_LIBRARIES", "DEADLOCK_INTERVAL"}) {
    FUZZ_CHECK(seen.count(key) == 1);
  }
  // The first of entries with one key is the one a program's getenv() sees.
  std::vector<std::string> want_passed;
  std::set<std::string> keys;
  for (const std::string& entry : entries) {
    const std::size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = entry.substr(0, eq);
    if (keys.insert(key).second && !is_managed(key)) want_passed.push_back(entry);
  }
  FUZZ_CHECK(passed == want_passed);

  // The same entries as this process's environment, for the rank lookups.
  std::map<std::string, std::string> env;
  ::clearenv();
  for (const std::string& entry : entries) {
    const std::size_t eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    const std::string key = entry.substr(0, eq);
    if (key.find('=') != std::string::npos) continue;
    env[key] = entry.substr(eq + 1);
    ::setenv(key.c_str(), env[key].c_str(), 1);
  }
  bool ascii = true;
  for (const auto& [key, value] : env) ascii = ascii && fuzz::is_ascii(value);
  if (ascii) {
    FUZZ_CHECK(agent::get_global_rank() == model_lookup(env, GLOBAL_RANK, std::size(GLOBAL_RANK)));
    FUZZ_CHECK(agent::get_local_rank() == model_lookup(env, LOCAL_RANK, std::size(LOCAL_RANK)));
    for (const auto& [key, value] : env) FUZZ_CHECK(agent::parse_rank_text(value) == model_rank(value));
  } else {
    (void)agent::get_global_rank();
    (void)agent::get_local_rank();
  }
  (void)agent::rank_variable_warnings();
  ::clearenv();
  return 0;
}
