#include "test_support.h"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace agent_test {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "agent-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

}  // namespace agent_test
