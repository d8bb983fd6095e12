// The log file's writer: each line, with its line feed, is handed to the kernel in one write
// at the end of the file before write() returns, so a process that crashes, aborts or
// _exits a moment later has every line it wrote in the file (the page cache), and two
// processes adding to one file never cut into each other's lines.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

namespace logging {

class FileWriter {
 public:
  // Writes to `file`, an open stream (opened to append), closed at the end when `owned`.
  FileWriter(std::FILE* file, bool owned);
  ~FileWriter();
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  // Writes the line and a line feed.
  void write(std::string_view line);

 private:
  std::FILE* file_;
  bool owned_;
  std::mutex mutex_;
  std::string line_;  // the line and its line feed, to hand over in one piece
};

}  // namespace logging
