// Helpers shared by the test programs.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace agent_test {

// A fresh directory under the system's temporary directory, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The whole content of the file at `path`; "" when it cannot be read.
std::string read_file(const std::string& path);

// Polls `predicate` every 10 ms until it holds or `seconds` have passed.
bool eventually(double seconds, const std::function<bool()>& predicate);

// This process's environment as KEY=VALUE texts, sorted by key, with `changes` applied:
// a value replaces or adds the variable, std::nullopt removes it.
std::vector<std::string> environment_with(const std::map<std::string, std::optional<std::string>>& changes);

}  // namespace agent_test
