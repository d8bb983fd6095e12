#include "log/log_stream.h"

#include <date/date.h>

#include <chrono>
#include <exception>

#include "fs/path.h"
#include "log/hidden_message.h"
#include "log/log_system.h"

namespace logging {

std::string_view severityName(Severity severity) {
  switch (severity) {
    case Severity::Debug: return "Debug";
    case Severity::Info: return "Info";
    case Severity::Warning: return "Warning";
    case Severity::Error: return "Error";
  }
  return "INVALID";
}

LogStream::LogStream() { setstate(std::ios::badbit); }

LogStream::LogStream(Severity severity, std::string_view file, unsigned int line) {
  const auto now = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
  const brelin::filesystem::path source = brelin::filesystem::path::fromUnixyPath(std::string(file));
  const std::string& name = source.components.empty() ? source.root : source.components.back();
  *this << '[' << severityName(severity) << ": " << date::format("%F %T", now) << ": " << name << '(' << line << ")] ";
  linePrefix = str();
}

LogStream::~LogStream() {
  if (fail() || !logSystem) return;
  try {
    std::string text = std::move(*this).str();
    if (hidden) {
      const std::size_t prefix = std::min(linePrefix.size(), text.size());
      text = text.substr(0, prefix) + hideMessage(std::string_view(text).substr(prefix));
    }
    logSystem->output(text);
  } catch (...) {
    std::terminate();
  }
}

LogStream log(Severity severity, std::string_view file, unsigned int line) {
  if (severity == Severity::Debug) return LogStream();
  return LogStream(severity, file, line);
}

}  // namespace logging
