#include "log/log_stream.h"

#include <chrono>
#include <cstdio>
#include <exception>

#include "fs/path.h"
#include "log/hidden_message.h"
#include "log/log_system.h"
#include "util/escape.h"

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

namespace {

// "YYYY-MM-DD HH:MM:SS.ffffff" in UTC. Every line has one, so it is made without a stream.
std::string timestamp(std::chrono::sys_time<std::chrono::microseconds> now) {
  const auto day = std::chrono::floor<std::chrono::days>(now);
  const std::chrono::year_month_day date{day};
  const long long micros = (now - day).count();
  char text[48];
  std::snprintf(text, sizeof text, "%04d-%02u-%02u %02lld:%02lld:%02lld.%06lld", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), micros / 3600000000LL,
                micros / 60000000LL % 60, micros / 1000000LL % 60, micros % 1000000LL);
  return text;
}

// The name of the source file: the last component of the path, or its root when it has none.
std::string sourceName(std::string_view file) {
  const std::string_view last = file.substr(file.rfind('/') + 1);
  if (!last.empty() && last != "." && last != "..") return std::string(last);
  const brelin::filesystem::path source = brelin::filesystem::path::fromUnixyPath(std::string(file));
  return source.components.empty() ? source.root : source.components.back();
}

}  // namespace

LogStream::LogStream() { setstate(std::ios::badbit); }

LogStream::LogStream(Severity severity, std::string_view file, unsigned int line) {
  const auto now = std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
  *this << '[' << severityName(severity) << ": " << timestamp(now) << ": " << sourceName(file) << '(' << line << ")] ";
  linePrefix = str();
}

LogStream::~LogStream() {
  if (fail() || !logSystem) return;
  try {
    std::string text = std::move(*this).str();
    // The message may carry text from outside: one statement is always one line, and no
    // terminal showing the log takes commands from it.
    const std::size_t prefix = std::min(linePrefix.size(), text.size());
    const std::string message = util::escapeControl(std::string_view(text).substr(prefix));
    text.resize(prefix);
    text += hidden ? hideMessage(message) : message;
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
