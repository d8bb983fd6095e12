// Error reporting for one run of a program: the session puts the error-report client into
// the slot when the run starts, and when the run ends gives the reports still on their way
// up to `patience` to arrive before it stops the client's queue. So an event raised just
// before the end is not lost, and no thread is still posting while the process exits.
// One per program, made on the main thread at the start of main.
#pragma once

#include <chrono>
#include <string>

#include "app/endpoints.h"

namespace sentry {
class SentryClient;
}

class ReportingSession {
 public:
  static constexpr std::chrono::milliseconds patience{3000};

  // `release` names the program and its build, such as "launcher-bootstrap@795".
  ReportingSession(const std::string& release, const Endpoints& endpoints);
  ~ReportingSession();
  ReportingSession(const ReportingSession&) = delete;
  ReportingSession& operator=(const ReportingSession&) = delete;

 private:
  sentry::SentryClient* client_ = nullptr;  // the client this session made, if it made one
};
