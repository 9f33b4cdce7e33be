/*
 * Turns the agent's argument list into a checked record of settings plus the workload command to
 * run. An OptionParser is first filled with options by each CommandLine, then splits the arguments
 * into values, flags and a remainder held in a ParsedArgs, from which each CommandLine copies its
 * own fields. Options are read only up to the first argument that is not one, so the workload's
 * own options pass through untouched. Malformed options end the process with status 2, while
 * missing required settings and failed value checks are reported to the caller as false.
 */
#include "command_line.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "log.h"
#include "utils.h"

namespace agent {

namespace {

std::string option_names(char short_name, const std::string& long_name) {
  return std::string("-") + short_name + "/--" + long_name;
}

// "-5", "-1.5" and "-.5" are values, not options.
bool is_negative_number(const std::string& argument) {
  if (argument.size() < 2 || argument[0] != '-') return false;
  const std::string number = argument.substr(1);
  if (check_param_is_natural_integer(number)) return true;
  // "-1.5" splits into "1" and "5"; "-.5" has an empty whole part, which is accepted, but the
  // fraction must always pass the check.
  const std::size_t point = number.find('.');
  if (point == std::string::npos) return false;
  const std::string whole = number.substr(0, point);
  const std::string fraction = number.substr(point + 1);
  return (whole.empty() || check_param_is_natural_integer(whole)) &&
         check_param_is_natural_integer(fraction);
}

}  // namespace

// An option that was not given yields nullopt, while "--port=" yields an empty string, so callers
// can tell the two apart.
std::optional<std::string> ParsedArgs::value(const std::string& long_name) const {
  const auto found = values.find(long_name);
  if (found == values.end()) return std::nullopt;
  return found->second;
}

bool ParsedArgs::flag(const std::string& long_name) const { return flags.count(long_name) != 0; }

// A lone "-", an empty string and anything containing a space are not options, so "-p 443" passed
// as one argument starts the remainder.
bool counts_as_option(const std::string& argument) {
  return argument.size() > 1 && argument[0] == '-' && argument.find(' ') == std::string::npos &&
         !is_negative_number(argument);
}

// A clash on either name throws, because the lookups could otherwise never reach the second
// option.
void OptionParser::add_option(char short_name, const std::string& long_name, bool takes_value) {
  for (const Option& option : options_) {
    if (option.short_name == short_name || option.long_name == long_name) {
      throw std::logic_error("option registered twice: " + option_names(short_name, long_name));
    }
  }
  options_.push_back({short_name, long_name, takes_value});
}

std::string OptionParser::usage() const { return "usage: " + program_; }

const OptionParser::Option* OptionParser::find_short(char short_name) const {
  for (const Option& option : options_) {
    if (option.short_name == short_name) return &option;
  }
  return nullptr;
}

const OptionParser::Option& OptionParser::find_long(const std::string& name,
                                                    const std::string& argument) const {
  std::vector<const Option*> fitting;
  for (const Option& option : options_) {
    // An exact match wins at once, even when the name is also the beginning of a longer option.
    if (option.long_name == name) return option;
    if (!name.empty() && option.long_name.compare(0, name.size(), name) == 0) fitting.push_back(&option);
  }
  if (fitting.empty()) throw UsageError("unrecognized arguments: " + argument);
  // With the options registered below, "--de" fits both debug and deadlock-interval and is
  // refused, while "--dea" fits only the latter.
  if (fitting.size() > 1) {
    std::string names;
    for (const Option* option : fitting) names += (names.empty() ? "--" : ", --") + option->long_name;
    throw UsageError("ambiguous option: --" + name + " could match " + names);
  }
  return *fitting.front();
}

// Advances the caller's index when it consumes the next argument, so that parse() does not read
// the value again as an option. An attached value is taken as it is, even if empty or starting
// with a dash.
void OptionParser::take_value(const Option& option, const std::optional<std::string>& attached,
                              const std::vector<std::string>& args, std::size_t& i,
                              ParsedArgs& parsed) const {
  if (attached) {
    parsed.values[option.long_name] = *attached;
  } else if (i + 1 < args.size() && !counts_as_option(args[i + 1])) {
    parsed.values[option.long_name] = args[++i];
  } else {
    throw UsageError("argument " + option_names(option.short_name, option.long_name) +
                     ": expected one argument");
  }
}

ParsedArgs OptionParser::parse(const std::vector<std::string>& args) const {
  ParsedArgs parsed;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& argument = args[i];
    // "--" is no separator here: the workload may well want it.
    if (argument == "--" || !counts_as_option(argument)) {
      // The remainder keeps the argument that ended the options, "--" included, and everything
      // after it.
      parsed.remainder.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    if (argument.compare(0, 2, "--") == 0) {
      const std::string body = argument.substr(2);
      const std::size_t equals = body.find('=');
      // Only the text before the first '=' is looked up; later ones stay in the value, so
      // "--task-name=a=b" gives "a=b".
      const Option& option = find_long(body.substr(0, equals), argument);
      std::optional<std::string> attached;
      if (equals != std::string::npos) attached = body.substr(equals + 1);
      if (option.takes_value) {
        take_value(option, attached, args, i, parsed);
      } else if (attached) {
        throw UsageError("argument " + option_names(option.short_name, option.long_name) +
                         ": ignored explicit argument '" + *attached + "'");
      } else {
        parsed.flags.insert(option.long_name);
      }
      continue;
    }
    // One or more short options: flags may be followed by more of them (-dp443).
    const Option* previous_flag = nullptr;
    // For "-dp443", 'd' is recorded as a flag, then 'p' takes the rest, "443", and ends the loop.
    // "-p=443" gives the same value, since one leading '=' is dropped.
    for (std::size_t at = 1; at < argument.size(); ++at) {
      const Option* option = find_short(argument[at]);
      if (option == nullptr) {
        if (previous_flag == nullptr) throw UsageError("unrecognized arguments: " + argument);
        // An unknown letter after a flag is reported as an argument to that flag: "-dx" blames
        // -d/--debug for 'x'.
        throw UsageError("argument " + option_names(previous_flag->short_name, previous_flag->long_name) +
                         ": ignored explicit argument '" + argument.substr(at) + "'");
      }
      const std::string rest = argument.substr(at + 1);
      if (option->takes_value) {
        std::optional<std::string> attached;
        if (!rest.empty()) attached = rest[0] == '=' ? rest.substr(1) : rest;
        take_value(*option, attached, args, i, parsed);
        break;
      }
      if (!rest.empty() && rest[0] == '=') {
        throw UsageError("argument " + option_names(option->short_name, option->long_name) +
                         ": ignored explicit argument '" + rest.substr(1) + "'");
      }
      parsed.flags.insert(option->long_name);
      previous_flag = option;
    }
  }
  return parsed;
}

void CommandLine::add_options(OptionParser& parser) {
  parser.add_option('a', "address", true);
  parser.add_option('p', "port", true);
  parser.add_option('n', "task-name", true);
  parser.add_option('d', "debug", false);
  parser.add_option('t', "deadlock-interval", true);
}

// Fields are filled in before the check, so they hold what was given even when this returns false.
// The debug flag and the deadlock interval are optional; an absent interval becomes an empty
// string.
bool CommandLine::process_args(const ParsedArgs& args) {
  workload = args.remainder;
  ip = args.value("address");
  port = args.value("port");
  task_name = args.value("task-name");
  debug = args.flag("debug");
  deadlock_interval = args.value("deadlock-interval").value_or("");
  const auto given = [](const std::optional<std::string>& text) { return text && !text->empty(); };
  return !workload.empty() && given(ip) && given(port) && given(task_name);
}

CommandLine& command_line() {
  static CommandLine record;
  return record;
}

bool process_command_line(const std::string& program, const std::vector<CommandLine*>& class_list,
                          const std::vector<std::string>& args) {
  OptionParser parser(program);
  // All options are registered before parsing, since abbreviations are resolved against the whole
  // set. A duplicate name throws outside the try block below and reaches the caller.
  for (CommandLine* cls : class_list) cls->add_options(parser);
  ParsedArgs parsed;
  try {
    parsed = parser.parse(args);
  } catch (const UsageError& error) {
    std::fprintf(stderr, "%s\n%s: error: %s\n", parser.usage().c_str(), program.c_str(), error.what());
    std::fflush(stderr);
    std::exit(2);
  }
  for (CommandLine* cls : class_list) {
    // The first refusal ends the loop, leaving later entries of the list unfilled.
    if (!cls->process_args(parsed)) return false;
  }
  return true;
}

bool pre_check_for_agent_input(const CommandLine& commandline_cls) {
  try {
    // An empty interval means it was not given and skips its check; the task name and port are
    // always checked, as empty strings when absent. The first check that throws ends the sequence,
    // so one message is logged per call.
    if (!commandline_cls.deadlock_interval.empty()) {
      pre_check_deadlock_interval(commandline_cls.deadlock_interval);
    }
    pre_check_task_name(commandline_cls.task_name.value_or(""));
    pre_check_ssh_port(commandline_cls.port.value_or(""));
    return true;
  } catch (const std::exception& error) {
    // An InputError carries the message meant for the user; anything else its own
    // description.
    LOG_ERROR("%s", error.what());
  } catch (...) {
    LOG_ERROR("unknown error while checking the input");
  }
  return false;
}

}  // namespace agent
