#include "report/vocabulary.h"

#include <gtest/gtest.h>

#include <chrono>

#include "report/client.h"

namespace {

using namespace sentry::details;

TEST(Vocabulary, NameTables) {
  EXPECT_EQ(wireName(Category::BlockvaleServices), "blockvaleservices");
  // 17 is the highest of the 18 category values, which count from 0.
  EXPECT_EQ(wireName(static_cast<Category>(17)), "blockvaleservices");
  EXPECT_EQ(wireName(Category::Startup), "startup");
  EXPECT_EQ(wireName(Category::ModelData), "modeldata");
  EXPECT_EQ(categoryNames().size(), 18u);
  EXPECT_EQ(severityName(static_cast<Severity>(4)), "Exception");
  EXPECT_EQ(wireName(static_cast<Severity>(4)), "exception");
  // A value outside the table yields a fixed word instead of an out-of-range read.
  EXPECT_EQ(severityName(static_cast<Severity>(9)), "INVALID");
  EXPECT_EQ(severityName(Severity::Warning), "Warning");
  EXPECT_EQ(wireName(Severity::Warning), "warning");
}

TEST(Vocabulary, BreadCrumbIsStampedWithTheCurrentSecond) {
  const auto before =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  const SentryBreadCrumb crumb("warning", "update", "default");
  const auto after =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_GE(crumb.timestamp, before);
  EXPECT_LE(crumb.timestamp, after);
  EXPECT_EQ(crumb.level, "warning");
  EXPECT_EQ(crumb.category, "update");
  EXPECT_EQ(crumb.type, "default");
  EXPECT_EQ(crumb.message, "");
  EXPECT_EQ(SentryBreadCrumb().level, "info");
}

TEST(Slot, WithoutAClientTheSafeFunctionsPassTextThrough) {
  // The rest holds only for an empty slot, so a client left behind by another test stops this one
  // here.
  ASSERT_EQ(sentry::currentClient(), nullptr);
  EXPECT_EQ(sentry::safeFilter("/home/player"), "/home/player");
  EXPECT_EQ(sentry::safeBlacklist("/home/player"), "/home/player");
  sentry::safeAddTag("k", "v");  // nothing to reach, nothing happens
  EXPECT_EQ(sentry::safeFilter("/home/player"), "/home/player");
}

}  // namespace
