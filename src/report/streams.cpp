#include "report/streams.h"

#include <exception>

#include "report/client.h"

namespace sentry {
namespace detail {
namespace {

std::string fileName(std::string_view file) {
  const auto p = brelin::filesystem::path::fromUnixyPath(std::string(file));
  return p.components.empty() ? p.root : p.components.back();
}

}  // namespace

// The bad state turns insertions into ownStream into no-ops and makes reportText() return an empty
// string; attach() clears it again.
StatementStream::StatementStream() { ownStream.setstate(std::ios::badbit); }

StatementStream::StatementStream(details::Severity severity, std::string_view file, unsigned int line) {
  // Writes a header such as "[Error: client.cpp(12)] ". culpritOf() finds the file and line by the
  // ": " and the "]", so the two must change together.
  ownStream << '[' << details::severityName(severity) << ": " << fileName(file) << '(' << line << ")] ";
}

void StatementStream::attach(logging::LogStream&& stream) {
  // The statement's stream takes over the text and state; the handed-over stream is left
  // with the disabled state, so only this statement writes the line.
  logStream.swap(stream);
  // The prefix and the hidden flag are carried over separately from the text, because reportText()
  // needs both to describe a hidden line.
  logStream.linePrefix.swap(stream.linePrefix);
  logStream.hidden = stream.hidden;
  attached = true;
  // Drops this statement's own header, as the report now uses the attached stream; reportText()
  // reuses the emptied ownStream to build its answer.
  ownStream.str(std::string());
  ownStream.clear();
}

std::string StatementStream::reportText() {
  if (attached) {
    if (logStream.hidden) {
      // A hidden message never leaves the process in the clear: the report names the line only.
      ownStream << logStream.linePrefix << "[hidden]";
    } else {
      ownStream << logStream.str();
    }
  }
  if (!ownStream) return {};
  return ownStream.str();
}

}  // namespace detail

SentryBreadCrumb::SentryBreadCrumb(details::Severity severity, std::string_view file, unsigned int line,
                                   details::Category category, const std::string& type)
    : StatementStream(severity, file, line), crumb(details::wireName(severity), details::wireName(category), type) {}

SentryBreadCrumb::~SentryBreadCrumb() {
  try {
    if (Client* client = currentClient()) {
      // The base class streams are destroyed only after this destructor body, so the text is still
      // there to read.
      std::string text = reportText();
      if (!text.empty()) {
        crumb.message = std::move(text);
        client->addBreadCrumb(std::move(crumb));
      }
    }
  } catch (...) {
    std::terminate();
  }
}

// A path that filtering changed is written whole in its filtered form. Otherwise only the root and
// the last component remain: root "C:" with components Users, me and a.txt gives "C:/.../a.txt".
SentryBreadCrumb& SentryBreadCrumb::operator<<(const brelin::filesystem::path& p) {
  if (p.empty()) return *this;
  const std::string full = p.toUnixyPath();
  const std::string filtered = safeFilter(full);
  if (filtered != full) {
    active() << filtered;
  } else if (p.components.empty()) {
    active() << p.root;
  } else {
    active() << p.root << "/.../" << p.components.back();
  }
  return *this;
}

SentryLogger::SentryLogger(details::Severity severity, std::string_view file, unsigned int line)
    : StatementStream(severity, file, line) {}

SentryLogger::~SentryLogger() {
  try {
    if (Client* client = currentClient()) {
      const std::string text = reportText();
      if (!text.empty()) client->captureError(text);
    }
  } catch (...) {
    std::terminate();
  }
}

// Statement objects cannot be copied, so both returns build the object directly in the caller, and
// its destructor reports once.
SentryBreadCrumb logBreadCrumb(details::Severity severity, std::string_view file, unsigned int line,
                               details::Category category, const std::string& type) {
  if (severity == details::Severity::Debug) return SentryBreadCrumb();
  return SentryBreadCrumb(severity, file, line, category, type);
}

SentryLogger logMessage(details::Severity severity, std::string_view file, unsigned int line) {
  if (severity == details::Severity::Debug) return SentryLogger();
  return SentryLogger(severity, file, line);
}

bool reportParseErrors(reflection::json::ParseRootContext& context, const std::string& what, unsigned int maxReports) {
  using details::Category;
  using details::Severity;
  using logging::log;
  if (!context.hasErrors()) return true;

  bool failed = false;
  unsigned int reported = 0;
  for (const auto& [location, message] : context.getErrors()) {
    if (message == reflection::json::ParseContext::UNKNOWN_KEY) {
      logBreadCrumb(Severity::Warning, __FILE__, __LINE__, Category::Parsing, "default")
          << log(logging::Severity::Warning, __FILE__, __LINE__) << what << ": " << location << ": " << message;
      continue;
    }
    failed = true;
    if (reported < maxReports) {
      ++reported;
      logBreadCrumb(Severity::Error, __FILE__, __LINE__, Category::Parsing, "default")
          << log(logging::Severity::Error, __FILE__, __LINE__) << what << ": " << location << ": " << message;
    } else {
      log(logging::Severity::Error, __FILE__, __LINE__) << what << ": " << location << ": " << message;
    }
  }
  if (failed) logMessage(Severity::Error, __FILE__, __LINE__) << "Failed json parsing";
  return !failed;
}

}  // namespace sentry
