// The error-report service's answer to a posted event.
#include "fuzz_support.h"
#include "reflection/json.h"
#include "sentry/event.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzSetUp();
  // Called again for every input, unlike the work inside fuzzSetUp, which a static runs once per
  // process.
  sentry::registerTypes();
  sentry::details::PostResponseBody answer;
  reflection::json::ParseRootContext context("SentryResponse");
  reflection::json::fromString(answer, fuzzText(data, size), context);
  return 0;
}
