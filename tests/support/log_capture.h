// Collects the log lines written while it lives, from any thread, and gives the log back
// to a handler that drops them when it ends. One per test at a time.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/log_system.h"

namespace testsupport {

class LogCapture {
 public:
  LogCapture() {
    logging::setLogHandler([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() {
    logging::setLogHandler([](std::string_view) {});
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // How many lines contain `part`.
  int count(std::string_view part) const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const std::string& line : lines_) n += line.find(part) != std::string::npos ? 1 : 0;
    return n;
  }
  bool contains(std::string_view part) const { return count(part) > 0; }
  // The text after the header ("[Severity: time: file(line)] ") of each line containing `part`.
  std::vector<std::string> messages(std::string_view part) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const std::string& line : lines_) {
      if (line.find(part) == std::string::npos) continue;
      const std::size_t end = line.find(")] ");
      out.push_back(end == std::string::npos ? line : line.substr(end + 3));
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace testsupport
