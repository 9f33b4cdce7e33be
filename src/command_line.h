// The agent's command line: options first, then the workload and its own arguments.
//
// Everything here runs on the main thread before logging is set up, so its messages
// reach standard error as bare text.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace agent {

// A malformed command line; what() is the reason, e.g. "unrecognized arguments: -h".
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What one parse found: the values of the valued options, the flags that were given
// (both keyed by the long option name without dashes) and the arguments from the first
// one that is neither an option nor an option's value on, verbatim.
struct ParsedArgs {
  std::map<std::string, std::string> values;  // an option given twice keeps its last value
  std::set<std::string> flags;
  std::vector<std::string> remainder;

  std::optional<std::string> value(const std::string& long_name) const;
  bool flag(const std::string& long_name) const;
};

// A small option parser with no help option and no usage text beyond the program name.
//
// Options stand before the remainder, in any order. A valued option takes an attached
// value (--port=443, -p443, -p=443) or else the next argument, even an empty one, unless
// that counts as an option. An argument counts as an option when it begins with "-", is
// longer than one character, contains no blank and is not a negative number (-5, -1.5).
// A long option may be shortened to any unambiguous prefix; a flag's short form may be
// followed by more short options in one argument (-dp443). The first argument that does
// not count as an option, and also "--", begins the remainder.
class OptionParser {
 public:
  explicit OptionParser(std::string program) : program_(std::move(program)) {}

  // Registers `-short_name` / `--long_name`. Throws std::logic_error when either name
  // is taken already.
  void add_option(char short_name, const std::string& long_name, bool takes_value);

  // Throws UsageError on a malformed command line.
  ParsedArgs parse(const std::vector<std::string>& args) const;

  // "usage: <program>".
  std::string usage() const;
  const std::string& program() const { return program_; }

 private:
  struct Option {
    char short_name;
    std::string long_name;
    bool takes_value;
  };

  const Option* find_short(char short_name) const;
  // Exact name first, then a unique prefix. Throws UsageError when none or several fit.
  const Option& find_long(const std::string& name, const std::string& argument) const;
  // Stores `option`'s value, taken from `attached` or else from args[i + 1] (then
  // advancing `i`).
  void take_value(const Option& option, const std::optional<std::string>& attached,
                  const std::vector<std::string>& args, std::size_t& i, ParsedArgs& parsed) const;

  std::string program_;
  std::vector<Option> options_;
};

// True when `argument` counts as an option rather than as a value or the workload.
bool counts_as_option(const std::string& argument);

// The process-wide settings, filled once by process_args() and only read afterwards.
struct CommandLine {
  std::vector<std::string> workload;
  std::optional<std::string> ip;
  std::optional<std::string> port;
  std::optional<std::string> task_name;
  bool debug = false;
  std::string deadlock_interval;

  // Registers --address, --port, --task-name, --debug, --deadlock-interval.
  void add_options(OptionParser& parser);
  // Copies the parsed values in. True only when the workload is non-empty and address,
  // port and task name are all present and non-empty.
  bool process_args(const ParsedArgs& args);
};

// The one record of this process.
CommandLine& command_line();

// Parses `args` (the process arguments without the program's own name) for every class
// in `class_list`. Returns false as soon as one of them reports its values incomplete,
// else true. On a malformed command line it writes "usage: <program>" and
// "<program>: error: <reason>" to standard error and ends the process with status 2.
bool process_command_line(const std::string& program, const std::vector<CommandLine*>& class_list,
                          const std::vector<std::string>& args);

// Runs the input checks in order (the deadlock interval only when given, the task name,
// the port); the first failure is logged at ERROR and gives false.
bool pre_check_for_agent_input(const CommandLine& commandline_cls);

}  // namespace agent
