// Statements that write a log line and also leave a breadcrumb or send an error event:
//   sentry::logBreadCrumb(sev, __FILE__, __LINE__, category, "default")
//       << logging::log(sev, __FILE__, __LINE__) << ...;        log line + breadcrumb
//   sentry::logMessage(sev, __FILE__, __LINE__) << logging::log(sev, __FILE__, __LINE__) << ...;
//                                                                log line + event
//   sentry::logMessage(sev, __FILE__, __LINE__) << ...;          event only
// Without a client in the slot only the log line is written. Debug produces nothing.
// A statement object belongs to the thread that made it.
#pragma once

#include <sstream>
#include <string>
#include <string_view>

#include "fs/path.h"
#include "log/log_stream.h"
#include "reflection/parse_context.h"
#include "report/vocabulary.h"

// Shorthands for the two common forms, with this file's name and line:
//   REPORT_CRUMB(Update, Warning) << ...;         log line + breadcrumb in a category, one severity
//   REPORT_CRUMB(Update, Warning, Error) << ...;  breadcrumb and log line of different severities
//   REPORT_EVENT << ...;                          error log line + error event
#define REPORT_CRUMB_3(category, crumbSeverity, logSeverity)                              \
  ::sentry::logBreadCrumb(::sentry::details::Severity::crumbSeverity, __FILE__, __LINE__, \
                          ::sentry::details::Category::category, "default")               \
      << ::logging::log(::logging::Severity::logSeverity, __FILE__, __LINE__)
#define REPORT_CRUMB_2(category, severity) REPORT_CRUMB_3(category, severity, severity)
#define REPORT_CRUMB_PICK(_1, _2, _3, name, ...) name
#define REPORT_CRUMB(...) REPORT_CRUMB_PICK(__VA_ARGS__, REPORT_CRUMB_3, REPORT_CRUMB_2, )(__VA_ARGS__)
#define REPORT_EVENT                                                           \
  ::sentry::logMessage(::sentry::details::Severity::Error, __FILE__, __LINE__) \
      << ::logging::log(::logging::Severity::Error, __FILE__, __LINE__)

namespace sentry {

namespace detail {

// What the two statement kinds share: the handed-over log stream or their own text.
class StatementStream {
 public:
  StatementStream(const StatementStream&) = delete;
  StatementStream& operator=(const StatementStream&) = delete;

 protected:
  StatementStream();  // a statement that writes nothing (debug severity)
  StatementStream(details::Severity severity, std::string_view file, unsigned int line);
  ~StatementStream() = default;

  void attach(logging::LogStream&& stream);
  std::ostream& active() { return attached ? static_cast<std::ostream&>(logStream) : ownStream; }
  // The statement's text for the client, or empty when there is nothing to report.
  std::string reportText();

  bool attached = false;
  logging::LogStream logStream;
  std::ostringstream ownStream;
};

}  // namespace detail

class SentryBreadCrumb : private detail::StatementStream {
 public:
  SentryBreadCrumb() = default;
  SentryBreadCrumb(details::Severity severity, std::string_view file, unsigned int line, details::Category category,
                   const std::string& type);
  ~SentryBreadCrumb();

  SentryBreadCrumb& operator<<(logging::LogStream&& stream) {
    attach(std::move(stream));
    return *this;
  }
  // The stream that hide() returns.
  SentryBreadCrumb& operator<<(logging::LogStream& stream) {
    attach(std::move(stream));
    return *this;
  }
  // A path is reduced to its root, "/.../" and its name, unless the blacklist changed it.
  SentryBreadCrumb& operator<<(const brelin::filesystem::path& p);
  template <typename T>
  SentryBreadCrumb& operator<<(const T& value) {
    active() << value;
    return *this;
  }

 private:
  details::SentryBreadCrumb crumb;
};

class SentryLogger : private detail::StatementStream {
 public:
  SentryLogger() = default;
  SentryLogger(details::Severity severity, std::string_view file, unsigned int line);
  ~SentryLogger();

  SentryLogger& operator<<(logging::LogStream&& stream) {
    attach(std::move(stream));
    return *this;
  }
  // The stream that hide() returns.
  SentryLogger& operator<<(logging::LogStream& stream) {
    attach(std::move(stream));
    return *this;
  }
  template <typename T>
  SentryLogger& operator<<(const T& value) {
    active() << value;
    return *this;
  }
};

SentryBreadCrumb logBreadCrumb(details::Severity severity, std::string_view file, unsigned int line,
                               details::Category category, const std::string& type);
SentryLogger logMessage(details::Severity severity, std::string_view file, unsigned int line);

// Logs every problem of a read document as "<what>: <location>: <message>": unknown keys as
// warnings, the first maxReports other problems with error breadcrumbs, the rest as log
// lines only; then one "Failed json parsing" event. True when only unknown keys were met.
bool reportParseErrors(reflection::json::ParseRootContext& context, const std::string& what, unsigned int maxReports);

}  // namespace sentry
