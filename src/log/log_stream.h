// One log line per statement:  logging::log(Severity::Info, __FILE__, __LINE__) << "text";
// The line header ("[Info: 2020-09-17 14:45:11.123456: file.cpp(12)] ") is written when the
// stream is made; the finished line goes to the log system when the statement ends.
// Debug statements write nothing. A hidden stream writes its message encrypted. Control
// characters in the message are escaped (util/escape.h): a line is always one line.
#pragma once

#include <sstream>
#include <string>
#include <string_view>

namespace logging {

enum class Severity { Debug = 0, Info = 1, Warning = 2, Error = 3 };

// "Debug", "Info", "Warning", "Error"; "INVALID" for any other value.
std::string_view severityName(Severity severity);

class LogStream : public std::ostringstream {
 public:
  // A disabled stream: insertions do nothing and nothing is written.
  LogStream();
  LogStream(Severity severity, std::string_view file, unsigned int line);
  // Not copied or moved: log() returns its stream by guaranteed elision, and the
  // report statements take a stream over with swap().
  LogStream(const LogStream&) = delete;
  LogStream& operator=(const LogStream&) = delete;
  ~LogStream() override;

  // Writes the message part only in encrypted form; the header stays readable.
  LogStream& hide() {
    hidden = true;
    return *this;
  }

  std::string linePrefix;
  bool hidden = false;
};

LogStream log(Severity severity, std::string_view file, unsigned int line);

}  // namespace logging
