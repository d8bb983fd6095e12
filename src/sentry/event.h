// The documents of the error-report protocol: the event that is posted and the answer the
// service gives. Both are reflected, so they are written and read by the JSON mapping.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "reflection/registry.h"
#include "report/vocabulary.h"

namespace sentry::details {

struct SentryMessage : reflection::ReflectedStruct {
  std::string release;
  std::string platform;
  std::string event_id;
  std::string culprit;
  long long timestamp = 0;
  std::optional<std::string> message;
  std::vector<std::vector<std::string>> tags;                        // [key, value] pairs
  std::map<std::string, std::vector<SentryBreadCrumb>> breadcrumbs;  // "values", oldest first
  std::map<std::string, std::string> extra;

  static void reflect(reflection::StructBuilder<SentryMessage>& b) {
    b.field(&SentryMessage::release, "release");
    b.field(&SentryMessage::platform, "platform");
    b.field(&SentryMessage::event_id, "event_id");
    b.field(&SentryMessage::culprit, "culprit");
    b.field(&SentryMessage::timestamp, "timestamp");
    b.field(&SentryMessage::message, "message");
    b.field(&SentryMessage::tags, "tags");
    b.field(&SentryMessage::breadcrumbs, "breadcrumbs");
    b.field(&SentryMessage::extra, "extra");
  }
};

struct PostResponseBody : reflection::ReflectedStruct {
  std::string id;

  static void reflect(reflection::StructBuilder<PostResponseBody>& b) { b.field(&PostResponseBody::id, "id"); }
};

}  // namespace sentry::details

namespace sentry {
void registerTypes();
}
