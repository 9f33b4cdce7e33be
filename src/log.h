// The "agent" logger shared by every unit.
//
// Lines read "[YYYY-MM-DD HH:MM:SS,mmm] [LEVEL] [processID:N] [thread] [unit:function:line] msg".
// Until config_logging() has run, WARNING and ERROR go to standard error as the bare
// message and DEBUG and INFO are dropped. Every function here may be called from any
// thread. A disabled level costs one atomic load: the message is never formatted.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace agent_log {

enum class Level : int { DEBUG = 10, INFO = 20, WARNING = 30, ERROR = 40 };

// The lowest level that reaches any handler right now.
extern std::atomic<int> g_min_level;

inline bool enabled(Level level) {
  return static_cast<int>(level) >= g_min_level.load(std::memory_order_relaxed);
}

// Writes one record. `file` is __FILE__; the unit is its base name without extension.
void emit(Level level, const char* file, const char* function, int line, const std::string& message);

// Sets up the handlers: a file appended to in UTF-8 (DEBUG and above with `debug`,
// INFO and above without) and, with `debug`, standard output at DEBUG and above.
// From then on nothing goes to standard error. Returns false, and changes nothing,
// when the file cannot be opened.
bool config_logging(const std::string& file_path, bool debug = false);

// Puts the logger back into its start-up state (bare WARNING and ERROR on standard error).
// For tests.
void reset_logging();

// The name the calling thread carries in log lines; "MainThread" for the main thread.
void set_thread_name(const std::string& name);
const std::string& thread_name();

// Rendering of a value for a "%s" placeholder.
inline std::string to_text(const std::string& value) { return value; }
inline std::string to_text(std::string_view value) { return std::string(value); }
inline std::string to_text(const char* value) { return value ? value : "(null)"; }
inline std::string to_text(bool value) { return value ? "True" : "False"; }
template <typename T>
  requires std::is_arithmetic_v<T>
std::string to_text(T value) {
  return std::to_string(value);
}

// Fills the "%s" placeholders of `format` in order, printf fashion ("%%" is a percent sign).
// Placeholders without an argument stay as they are; surplus arguments are ignored.
std::string fill(std::string_view format, const std::string* args, std::size_t count);

template <typename... Args>
std::string format(std::string_view fmt, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return fill(fmt, nullptr, 0);
  } else {
    const std::string texts[] = {to_text(args)...};
    return fill(fmt, texts, sizeof...(Args));
  }
}

}  // namespace agent_log

#define AGENT_LOG(level, ...)                                                              \
  do {                                                                                     \
    if (::agent_log::enabled(level))                                                       \
      ::agent_log::emit(level, __FILE__, __func__, __LINE__, ::agent_log::format(__VA_ARGS__)); \
  } while (0)

#define LOG_DEBUG(...) AGENT_LOG(::agent_log::Level::DEBUG, __VA_ARGS__)
#define LOG_INFO(...) AGENT_LOG(::agent_log::Level::INFO, __VA_ARGS__)
#define LOG_WARNING(...) AGENT_LOG(::agent_log::Level::WARNING, __VA_ARGS__)
#define LOG_ERROR(...) AGENT_LOG(::agent_log::Level::ERROR, __VA_ARGS__)
