#include "app/reporting.h"

#include <mutex>

#include "config/build_config.h"
#include "log/log_stream.h"
#include "sentry/sentry_client.h"
#include "update/product_signature.h"

Endpoints Endpoints::ofBuild() {
  return {BuildConfig.manifestUrl,   "https", BuildConfig.sentryHost, BuildConfig.sentryProject, BuildConfig.sentryKey,
          update::buildTrustedKeys()};
}

ReportingSession::ReportingSession(const std::string& release, const Endpoints& endpoints) {
  std::lock_guard lock(sentry::Client::instanceMutex);
  // A session that finds the slot taken keeps a null client_, so its destructor leaves that client
  // alone.
  if (sentry::Client::instance != nullptr) return;
  // Never destroyed: any thread may still reach it through the slot until the process ends.
  client_ = new sentry::SentryClient(release, endpoints.reportScheme, endpoints.reportHost, endpoints.reportProject,
                                     endpoints.reportKey);
  sentry::Client::instance = client_;
}

ReportingSession::~ReportingSession() {
  if (client_ == nullptr) return;
  if (!client_->flush(patience)) {
    logging::log(logging::Severity::Warning, __FILE__, __LINE__)
        << "Error reports still on their way after " << patience.count() << " ms are given up.";
  }
  client_->shutdown();
}
