// Sets environment variables and the current folder for one test, and puts them back.
#pragma once

#include <unistd.h>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

class ScopedEnvironment {
 public:
  ScopedEnvironment() {
    char buffer[4096];
    // If getcwd fails, cwd_ stays empty and the destructor leaves the current folder alone.
    if (::getcwd(buffer, sizeof buffer) != nullptr) cwd_ = buffer;
  }
  ~ScopedEnvironment() {
    // Undoes the newest change first. If a variable was 1 and was set to 2 and then 3, saved_
    // holds 1 and 2, and going backwards ends at 1.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
    if (!cwd_.empty()) [[maybe_unused]]
      int ignored = ::chdir(cwd_.c_str());
  }
  void set(const std::string& name, const std::optional<std::string>& value) {
    const char* old = std::getenv(name.c_str());
    // The old value is copied now because setenv or unsetenv may invalidate the pointer from
    // getenv.
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

 private:
  std::string cwd_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace testsupport
