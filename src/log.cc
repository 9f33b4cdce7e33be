/*
 * Formats log records and writes them to standard error, a file or standard output, depending on
 * whether logging is configured. Callers compare the level with an atomic outside the lock; emit()
 * then takes the mutex, builds the line and writes it whole, so records of several threads do not
 * mix. config_logging() and reset_logging() change the handlers and the atomic under that same
 * mutex.
 */
#include "log.h"

#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <mutex>

namespace agent_log {

std::atomic<int> g_min_level{static_cast<int>(Level::WARNING)};

namespace {

// `mutex` guards the other fields. to_stdout has no level of its own: it is set only with debug,
// when each level passes.
struct Handlers {
  std::mutex mutex;
  bool configured = false;
  FILE* file = nullptr;
  int file_level = static_cast<int>(Level::INFO);
  bool to_stdout = false;
};

Handlers& handlers() {
  // Never destroyed: threads may still log while the process ends.
  static Handlers* instance = new Handlers;
  return *instance;
}

const char* level_name(Level level) {
  switch (level) {
    case Level::DEBUG: return "DEBUG";
    case Level::INFO: return "INFO";
    case Level::WARNING: return "WARNING";
    case Level::ERROR: return "ERROR";
  }
  return "UNKNOWN";
}

// Cuts the base name at its first dot: "src/log.cc" gives "log", and "a.test.cc" gives "a".
std::string_view unit_of(const char* file) {
  std::string_view path(file);
  const auto slash = path.find_last_of('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  const auto dot = path.find('.');
  if (dot != std::string_view::npos) path = path.substr(0, dot);
  return path;
}

std::string timestamp() {
  timeval tv{};
  gettimeofday(&tv, nullptr);
  tm local{};
  localtime_r(&tv.tv_sec, &local);
  char buffer[40];
  const std::size_t n = std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
  // The microseconds are cut, not rounded: 45678 gives ",045".
  std::snprintf(buffer + n, sizeof buffer - n, ",%03d", static_cast<int>(tv.tv_usec / 1000));
  return buffer;
}

thread_local std::string t_thread_name;

}  // namespace

// Goes through the format once and never rescans inserted text, so a "%s" inside an argument stays
// as it is. With the one argument "3", "%s of %s" gives "3 of %s".
std::string fill(std::string_view fmt, const std::string* args, std::size_t count) {
  std::string out;
  out.reserve(fmt.size() + 32);
  std::size_t next = 0;
  for (std::size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] == '%' && i + 1 < fmt.size()) {
      if (fmt[i + 1] == '%') {
        out += '%';
        ++i;
        continue;
      }
      if (fmt[i + 1] == 's' && next < count) {
        out += args[next++];
        ++i;
        continue;
      }
    }
    out += fmt[i];
  }
  return out;
}

void set_thread_name(const std::string& name) { t_thread_name = name; }

const std::string& thread_name() {
  if (t_thread_name.empty()) {
    // On Linux the main thread's id equals the process id. The name is stored on first use, so
    // later lines skip the lookup.
    t_thread_name = getpid() == gettid() ? "MainThread" : "Thread-" + std::to_string(gettid());
  }
  return t_thread_name;
}

void emit(Level level, const char* file, const char* function, int line, const std::string& message) {
  Handlers& h = handlers();
  std::lock_guard<std::mutex> lock(h.mutex);
  if (!h.configured) {
    if (level >= Level::WARNING) {
      std::fprintf(stderr, "%s\n", message.c_str());
      std::fflush(stderr);
    }
    return;
  }
  std::string text = "[" + timestamp() + "] [" + level_name(level) + "] [processID:" +
                     std::to_string(getpid()) + "] [" + thread_name() + "] [" +
                     std::string(unit_of(file)) + ":" + function + ":" + std::to_string(line) +
                     "] " + message + "\n";
  if (h.to_stdout) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }
  if (h.file != nullptr && static_cast<int>(level) >= h.file_level) {
    std::fwrite(text.data(), 1, text.size(), h.file);
    std::fflush(h.file);
  }
}

bool config_logging(const std::string& file_path, bool debug) {
  // "e": the log file must not leak into the debugger server.
  FILE* file = std::fopen(file_path.c_str(), "ae");
  // The new file is opened before the old one is closed, so a failure leaves the running setup as
  // it was.
  if (file == nullptr) return false;
  Handlers& h = handlers();
  std::lock_guard<std::mutex> lock(h.mutex);
  if (h.file != nullptr) std::fclose(h.file);
  h.file = file;
  h.configured = true;
  h.to_stdout = debug;
  h.file_level = static_cast<int>(debug ? Level::DEBUG : Level::INFO);
  g_min_level.store(h.file_level, std::memory_order_relaxed);
  return true;
}

void reset_logging() {
  Handlers& h = handlers();
  std::lock_guard<std::mutex> lock(h.mutex);
  if (h.file != nullptr) std::fclose(h.file);
  h.file = nullptr;
  // file_level may keep its old value: emit() returns before reading it while this is false, and
  // config_logging() sets it anew.
  h.configured = false;
  h.to_stdout = false;
  g_min_level.store(static_cast<int>(Level::WARNING), std::memory_order_relaxed);
}

}  // namespace agent_log
