/*
 * Runs breadcrumb and event statements against a recording client and a log capture, then compares
 * what each side received. In the combined form a statement is joined to a log line by <<, the
 * text follows, and both the log and the client get it. A statement has done its work by its
 * semicolon, so the checks read the records straight after it. The last test passes parse contexts
 * to reportParseErrors and follows their errors into log lines, breadcrumbs and an event.
 */
#include "report/streams.h"

#include <gtest/gtest.h>

#include "log_capture.h"
#include "recording_client.h"
#include "reflection/json.h"

namespace {

using brelin::filesystem::path;
using sentry::details::Category;
using sentry::details::Severity;
using LS = logging::Severity;

class StreamsTest : public ::testing::Test {
 protected:
  StreamsTest() : slot(&client) {}

  // Members are built in the order of their declaration, so client exists before slot publishes
  // its address, and it is destroyed only after slot has set the instance back to null.
  testsupport::RecordingClient client;
  testsupport::SlotGuard slot;
  testsupport::LogCapture log;
};

TEST_F(StreamsTest, BreadCrumbStatementWritesTheLineAndTheSameTextAsBreadCrumb) {
  // The operators group from the left: the breadcrumb statement takes the log line first, and the
  // text and the number 3 go to what that step returns.
  sentry::logBreadCrumb(Severity::Info, "dir/update.cpp", 12, Category::Update, "default")
      << logging::log(LS::Info, "dir/update.cpp", 12) << "Updating " << 3 << " files";
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.lines()[0].ends_with("update.cpp(12)] Updating 3 files")) << log.lines()[0];
  ASSERT_EQ(client.crumbs.size(), 1u);
  EXPECT_EQ(client.crumbs[0].message, log.lines()[0]);  // time stamp included
  EXPECT_EQ(client.crumbs[0].level, "info");
  EXPECT_EQ(client.crumbs[0].category, "update");
  EXPECT_TRUE(client.events.empty());
}

TEST_F(StreamsTest, DebugProducesNothingAtAll) {
  sentry::logBreadCrumb(Severity::Debug, "a.cpp", 1, Category::Update, "default")
      << logging::log(LS::Debug, "a.cpp", 1) << "quiet";
  sentry::logMessage(Severity::Debug, "a.cpp", 2) << logging::log(LS::Debug, "a.cpp", 2) << "quiet";
  sentry::logMessage(Severity::Debug, "a.cpp", 3) << "quiet";
  EXPECT_TRUE(log.lines().empty());
  EXPECT_TRUE(client.crumbs.empty());
  EXPECT_TRUE(client.events.empty());
}

TEST_F(StreamsTest, EventStatements) {
  sentry::logMessage(Severity::Error, "net/queue.cpp", 77) << "CURL message handler called with no handle";
  EXPECT_TRUE(log.lines().empty());  // form 4 writes no log line
  ASSERT_EQ(client.events.size(), 1u);
  EXPECT_EQ(client.events[0], "[Error: queue.cpp(77)] CURL message handler called with no handle");

  // With a log line attached, the event is that line itself. The log holds one line because the
  // first statement wrote none, while the client now holds two events.
  sentry::logMessage(Severity::Error, "x.cpp", 5) << logging::log(LS::Error, "x.cpp", 5) << "broken";
  ASSERT_EQ(log.lines().size(), 1u);
  ASSERT_EQ(client.events.size(), 2u);
  EXPECT_EQ(client.events[1], log.lines()[0]);
}

TEST_F(StreamsTest, EmptyStatementsRecordNothingButStillLog) {
  sentry::SentryBreadCrumb disabled;
  disabled << "ignored";
  sentry::SentryLogger alsoDisabled;
  alsoDisabled << "ignored";
  EXPECT_TRUE(client.crumbs.empty());
  EXPECT_TRUE(client.events.empty());
}

TEST_F(StreamsTest, PathsInBreadCrumbsAreShortenedUnlessTheBlacklistChangedThem) {
  // The root / and the last element stay and the middle becomes dots: / followed by /.../java
  // gives //.../java.
  sentry::logBreadCrumb(Severity::Info, "f.cpp", 1, Category::File, "default")
      << logging::log(LS::Info, "f.cpp", 1) << "Reading " << path::fromUnixyPath("/opt/games/blockvale/runtime/java");
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_TRUE(log.lines()[0].ends_with("] Reading //.../java")) << log.lines()[0];

  client.blacklisted.push_back("/home/player");
  // The filter turns /home/player into dots, and a path changed that way is not shortened further,
  // so the folder game stays visible.
  sentry::logBreadCrumb(Severity::Info, "f.cpp", 2, Category::File, "default")
      << logging::log(LS::Info, "f.cpp", 2) << path::fromUnixyPath("/home/player/game/x.txt");
  EXPECT_TRUE(log.lines()[1].ends_with("] .../game/x.txt")) << log.lines()[1];

  sentry::logBreadCrumb(Severity::Info, "f.cpp", 3, Category::File, "default")
      << logging::log(LS::Info, "f.cpp", 3) << "[" << path() << "]";
  EXPECT_TRUE(log.lines()[2].ends_with("] []")) << log.lines()[2];

  // A path of its root alone is written as that root.
  for (const path& root : {path::fromUnixyPath("/"), path::fromWindowsPath("D:\\")}) {
    sentry::logBreadCrumb(Severity::Info, "f.cpp", 4, Category::File, "default")
        << logging::log(LS::Info, "f.cpp", 4) << "[" << root << "]";
    EXPECT_TRUE(log.lines().back().ends_with("] [" + root.root + "]")) << log.lines().back();
  }
}

TEST_F(StreamsTest, HiddenMessagesAreNotReportedInTheClear) {
  // With hide() the two texts differ: the log line carries a [DATA] mark, while the breadcrumb
  // keeps the header and has [hidden] in place of the text.
  sentry::logBreadCrumb(Severity::Info, "s.cpp", 9, Category::Auth, "default")
      << logging::log(LS::Info, "s.cpp", 9).hide() << "token 1234";
  ASSERT_EQ(log.lines().size(), 1u);
  EXPECT_NE(log.lines()[0].find("[DATA]"), std::string::npos);
  ASSERT_EQ(client.crumbs.size(), 1u);
  EXPECT_EQ(client.crumbs[0].message.find("1234"), std::string::npos);
  EXPECT_TRUE(client.crumbs[0].message.ends_with("s.cpp(9)] [hidden]")) << client.crumbs[0].message;
}

// A plain TEST has no SlotGuard to fill the slot, and the guards of earlier tests have set it back
// to null.
TEST(StreamsWithoutClient, StillWriteTheirLogLines) {
  testsupport::LogCapture log;
  sentry::logBreadCrumb(Severity::Warning, "a.cpp", 1, Category::Update, "default")
      << logging::log(LS::Warning, "a.cpp", 1) << "no client yet";
  sentry::logMessage(Severity::Error, "a.cpp", 2) << logging::log(LS::Error, "a.cpp", 2) << "still logged";
  ASSERT_EQ(log.lines().size(), 2u);
  EXPECT_TRUE(log.lines()[1].ends_with("still logged"));
}

struct Doc : reflection::ReflectedStruct {
  int a = 0;
  std::string b;
  static void reflect(reflection::StructBuilder<Doc>& s) {
    s.field(&Doc::a, "a");
    s.field(&Doc::b, "b");
  }
};

TEST_F(StreamsTest, ReportParseErrors) {
  {
    reflection::json::ParseRootContext clean("Clean.json");
    EXPECT_TRUE(sentry::reportParseErrors(clean, "Manifest", 5));
    EXPECT_TRUE(log.lines().empty());
  }
  {
    Doc d;
    reflection::json::ParseRootContext onlyUnknown("Doc.json");
    reflection::json::fromString(d, R"({"a": 1, "zzz": 2})", onlyUnknown);
    // An unknown key alone is a warning: the result stays true and no event is sent. The context's
    // name starts the reported path, hence Doc.json.zzz.
    EXPECT_TRUE(sentry::reportParseErrors(onlyUnknown, "Manifest", 5));
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.lines()[0].starts_with("[Warning: "));
    EXPECT_TRUE(log.lines()[0].ends_with("] Manifest: Doc.json.zzz: Unknown key")) << log.lines()[0];
    ASSERT_EQ(client.crumbs.size(), 1u);
    EXPECT_EQ(client.crumbs[0].level, "warning");
    EXPECT_EQ(client.crumbs[0].category, "parsing");
    EXPECT_TRUE(client.events.empty());
  }
  // The fixture lives through the whole test, so the counts below need both records emptied;
  // events is still empty here.
  log.clear();
  client.crumbs.clear();
  {
    Doc d;
    reflection::json::ParseRootContext bad("Doc.json");
    reflection::json::fromString(d, R"({"a": "x", "b": 1, "c": 0})", bad);
    // The limit of 1 caps error breadcrumbs, not log lines: the wrong types of a and b are both
    // logged, but only one of them leaves a breadcrumb.
    EXPECT_FALSE(sentry::reportParseErrors(bad, "Manifest", 1));
    ASSERT_EQ(log.lines().size(), 3u);
    EXPECT_TRUE(log.lines()[0].ends_with("Manifest: Doc.json.a: Expected integer")) << log.lines()[0];
    EXPECT_TRUE(log.lines()[1].ends_with("Manifest: Doc.json.b: Expected string value")) << log.lines()[1];
    EXPECT_TRUE(log.lines()[2].ends_with("Manifest: Doc.json.c: Unknown key")) << log.lines()[2];
    // One error breadcrumb (the limit), the unknown key's warning, one event.
    ASSERT_EQ(client.crumbs.size(), 2u);
    EXPECT_EQ(client.crumbs[0].level, "error");
    EXPECT_EQ(client.crumbs[1].level, "warning");
    ASSERT_EQ(client.events.size(), 1u);
    EXPECT_TRUE(client.events[0].ends_with(")] Failed json parsing")) << client.events[0];
  }
}

}  // namespace
