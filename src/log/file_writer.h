// The log file's writer: lines are handed over under a short lock and a thread of its own
// writes whatever has gathered in one go, so that thousands of lines a second cost a copy
// each rather than a system call each. Destruction (the log closing, the process ending)
// writes everything handed over first; flush() waits for that at any time.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace logging {

class FileWriter {
 public:
  // Writes to `file`, an open stream, closed at the end when `owned`.
  FileWriter(std::FILE* file, bool owned);
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // Adds the line and a line feed.
  void write(std::string_view line);
  // Returns once every line added before the call is in the file.
  void flush();

 private:
  void run();

  std::FILE* file_;
  bool owned_;
  std::mutex mutex_;
  std::condition_variable added_;     // a batch has begun
  std::condition_variable batchDue_;  // a batch is full
  std::condition_variable written_;
  std::string pending_;
  std::uint64_t addedCount_ = 0;
  std::uint64_t writtenCount_ = 0;
  bool stopping_ = false;
  std::thread thread_;  // not running: every line is written at once
};

}  // namespace logging
