// The words of error reporting: severities and categories with their name tables, and the
// breadcrumb record that statements leave in the error-report client. Values never change.
#pragma once

#include <map>
#include <string>

#include "reflection/registry.h"

namespace sentry::details {

// The same numbers as logging::Severity for Debug to Error.
REFLECTED_ENUM(Severity, int, Debug = 0, Info = 1, Warning = 2, Error = 3, Exception = 4);

REFLECTED_ENUM(Category, int, Startup = 0, Shutdown, Auth, Messaging, Game, Network, Analytics, Product, Skins, Thread,
               ModelData, Config, QuellNet, Test, Update, File, Parsing, BlockvaleServices);

// Statement headers: "Debug" ... "Exception"; "INVALID" outside the table.
std::string severityName(Severity severity);
// The wire names, each the declared name in small letters. Breadcrumb levels: "debug" ...
// "exception"; categories: "startup" ... "blockvaleservices".
const std::map<Severity, std::string>& severityWireNames();
const std::map<Category, std::string>& categoryNames();

std::string wireName(Severity severity);
std::string wireName(Category category);

struct SentryBreadCrumb : reflection::ReflectedStruct {
  std::string level = "info";
  long long timestamp = 0;  // seconds since 1970-01-01 UTC
  std::string message;
  std::string category;
  std::string type = "default";

  SentryBreadCrumb() = default;
  // Stamped with the current time in whole seconds; the message stays empty.
  SentryBreadCrumb(std::string level, std::string category, std::string type);

  static void reflect(reflection::StructBuilder<SentryBreadCrumb>& b) {
    b.field(&SentryBreadCrumb::level, "level");
    b.field(&SentryBreadCrumb::timestamp, "timestamp");
    b.field(&SentryBreadCrumb::message, "message");
    b.field(&SentryBreadCrumb::category, "category");
    b.field(&SentryBreadCrumb::type, "type");
  }
};

}  // namespace sentry::details
