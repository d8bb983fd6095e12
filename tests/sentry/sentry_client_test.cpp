#include "sentry/sentry_client.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <algorithm>
#include <regex>
#include <sstream>
#include <tuple>

#include "comma_locale.h"
#include "reflection/json.h"

namespace {

using sentry::SentryClient;
using sentry::details::SentryBreadCrumb;

// A text that does not parse is recorded as a failure with the reader's message, but the caller
// goes on with whatever value is there.
Json::Value parse(const std::string& text) {
  Json::Value v;
  std::string errors;
  std::istringstream in(text);
  EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &v, &errors)) << errors;
  return v;
}

SentryClient makeClient() { return SentryClient("launcher-bootstrap@795", "sentry.example", "42", "pubkey"); }

TEST(SentryProtocol, ConfigurationAndAuthentication) {
  const sentry::details::Configuration c("https", "k", "host.example", "7");
  EXPECT_EQ(c.baseUrl, "https://host.example");
  EXPECT_EQ(c.storeUrl, "https://host.example/api/7/store/");
  EXPECT_TRUE(c.valid);
  // Key, host and project are emptied in turn, as the lack of any one of them makes the
  // configuration invalid.
  EXPECT_FALSE(sentry::details::Configuration("https", "", "h", "1").valid);
  EXPECT_FALSE(sentry::details::Configuration("https", "k", "", "1").valid);
  EXPECT_FALSE(sentry::details::Configuration("https", "k", "h", "").valid);
  EXPECT_EQ(sentry::details::createAuthHeader("abc", sentry::SENTRY_CLIENT_NAME_AND_VERSION),
            "Sentry sentry_version=7, sentry_key=abc, sentry_client=sentry-light-native/0.1");
}

TEST(SentryProtocol, EventIdsAreVersionFourHex) {
  // 12 digits, the fixed 4 and 19 more make 32 characters. regex_match has to cover the whole
  // string, so dashes, capitals or a longer id fail.
  const std::regex id("[0-9a-f]{12}4[0-9a-f]{19}");
  for (int i = 0; i < 20; ++i) {
    const std::string e = sentry::generateId();
    EXPECT_TRUE(std::regex_match(e, id)) << e;
  }
  EXPECT_NE(sentry::generateId(), sentry::generateId());
}

TEST(SentryProtocol, ReplaceAllNeverRescansInsertedText) {
  // Each of the three letters is replaced once, giving six. Searching the inserted text again
  // would find a new match every time and not end; an empty search text would match everywhere, so
  // it leaves the text as it is.
  EXPECT_EQ(sentry::replaceAll("aaa", "a", "aa"), "aaaaaa");
  EXPECT_EQ(sentry::replaceAll("text", "", "x"), "text");
  EXPECT_EQ(sentry::replaceAll("/home/p/home/p", "/home/p", "..."), "......");
  EXPECT_EQ(sentry::filterBlacklistedString("a-b-c", {"a", "c"}, "*"), "*-b-*");
}

TEST(SentryProtocol, BackoffCountsDown) {
  sentry::details::Backoff b;
  EXPECT_FALSE(b.shouldBackoff());
  EXPECT_EQ(b.getRemainingBackoffInMillis(), 0);
  b.setBackOff(120);
  EXPECT_TRUE(b.shouldBackoff());
  // setBackOff takes seconds and the remainder is in milliseconds: 120 becomes 120000, and the
  // lower bound leaves one second for the time that passes between the calls.
  EXPECT_GT(b.getRemainingBackoffInMillis(), 119000);
  EXPECT_LE(b.getRemainingBackoffInMillis(), 120000);
  b.reset();
  EXPECT_FALSE(b.shouldBackoff());
}

TEST(SentryClient, IncompleteConfigurationBuildsNoEvent) {
  for (const auto& [host, project, key] :
       {std::tuple{"", "1", "k"}, std::tuple{"h", "", "k"}, std::tuple{"h", "1", ""}}) {
    SentryClient client("r", host, project, key);
    EXPECT_FALSE(client.makeEventBody("[Error: x.cpp(1)] boom").has_value());
    client.captureError("[Error: x.cpp(1)] boom");  // and does not fail
  }
}

TEST(SentryClient, BlacklistRules) {
  SentryClient client = makeClient();
  EXPECT_EQ(client.blacklist("abc"), "abc");  // three bytes: ignored
  // If the three-byte entry had been kept, both words would have changed, since abcd contains abc.
  EXPECT_EQ(client.filter("abcd abc"), "abcd abc");
  EXPECT_EQ(client.blacklist("/home/player"), "/home/player");
  // Adding the same text twice leaves the result of the filter unchanged.
  client.blacklist("/home/player");
  EXPECT_EQ(client.filter("log at /home/player/x and /home/player"), "log at .../x and ...");
  client.blacklist("C:\\Users\\me");
  EXPECT_EQ(client.filter("C:\\Users\\me\\a"), "...\\a");
  // Inside JSON every backslash is doubled, so an entry has to match in that spelling as well as
  // in its plain one.
  EXPECT_EQ(client.filter("\"C:\\\\Users\\\\me\""), "\"...\"");  // the JSON-escaped spelling too
}

TEST(SentryClient, CulpritAndMessageComeFromTheLogLineHeader) {
  struct Row {
    const char* text;
    const char* culprit;
    const char* message;
  };
  // In these rows the culprit is what follows the last colon and space inside the brackets, so the
  // colons within the time do not split it. The message is the culprit joined to the text after
  // the bracket, which brings its own space: queue.cpp(88) and " NetQueue: failed". An empty
  // culprit therefore leaves " here" with its leading space, and a header with nothing after it is
  // kept whole.
  for (const Row& r : {
           Row{"[Error: 2020-09-17 14:45:11.123456: queue.cpp(88)] NetQueue: failed", "queue.cpp(88)",
               "queue.cpp(88) NetQueue: failed"},
           Row{"[Error: sentry.cpp(5)] Failed json parsing", "sentry.cpp(5)", "sentry.cpp(5) Failed json parsing"},
           Row{"no brackets at all", "", "no brackets at all"},
           Row{"[Error: x.cpp(1)]", "x.cpp(1)", "[Error: x.cpp(1)]"},
           Row{"[nothing] here", "", " here"},
           Row{"[Error: ] x", "", " x"},
       }) {
    SentryClient client = makeClient();
    const auto body = client.makeEventBody(r.text);
    ASSERT_TRUE(body.has_value());
    const Json::Value v = parse(*body);
    EXPECT_EQ(v["culprit"].asString(), r.culprit) << r.text;
    EXPECT_EQ(v["message"].asString(), r.message) << r.text;
  }
}

TEST(SentryClient, EventBodyCarriesTheTemplate) {
  SentryClient client = makeClient();
  client.blacklist("/home/player");
  client.addTag("os", "Linux");
  client.addTag("empty", "");
  client.addTag("", "value");
  client.addTag("os", "Linux");  // duplicates remain
  for (int i = 1; i <= 301; ++i) {
    SentryBreadCrumb crumb("info", "update", "default");
    crumb.message = "step " + std::to_string(i) + " in /home/player/game";
    client.addBreadCrumb(std::move(crumb));
  }
  const auto body =
      client.makeEventBody("[Error: 2020-09-17 14:45:11.123456: main.cpp(3)] cannot write /home/player/x");
  ASSERT_TRUE(body.has_value());
  EXPECT_NE(body->find("\n\t"), std::string::npos);  // tab-indented, as JsonCpp's default writer prints
  EXPECT_EQ(body->find("/home/player"), std::string::npos);

  const Json::Value v = parse(*body);
  EXPECT_EQ(v["release"].asString(), "launcher-bootstrap@795");
  EXPECT_EQ(v["platform"].asString(), "");
  EXPECT_EQ(v["culprit"].asString(), "main.cpp(3)");
  EXPECT_EQ(v["message"].asString(), "main.cpp(3) cannot write .../x");
  EXPECT_TRUE(std::regex_match(v["event_id"].asString(), std::regex("[0-9a-f]{12}4[0-9a-f]{19}")));
  EXPECT_NEAR(static_cast<double>(v["timestamp"].asInt64()), static_cast<double>(sentry::secondsSinceEpoch()), 5);
  ASSERT_EQ(v["tags"].size(), 2u);
  EXPECT_EQ(v["tags"][0][0].asString(), "os");
  EXPECT_EQ(v["tags"][0][1].asString(), "Linux");

  const Json::Value& crumbs = v["breadcrumbs"]["values"];
  ASSERT_EQ(crumbs.size(), 300u);  // the 301st pushed out the first
  EXPECT_EQ(crumbs[0]["message"].asString(), "step 2 in .../game");
  EXPECT_EQ(crumbs[299]["message"].asString(), "step 301 in .../game");
  for (const char* key : {"category", "level", "message", "timestamp", "type"}) {
    EXPECT_TRUE(crumbs[0].isMember(key)) << key;
  }

  // Each capture is a new event; the template keeps its breadcrumbs.
  const Json::Value second = parse(*client.makeEventBody("again"));
  EXPECT_NE(second["event_id"], v["event_id"]);
  EXPECT_EQ(second["breadcrumbs"]["values"].size(), 300u);
  EXPECT_EQ(second["culprit"].asString(), "");
}

TEST(SentryClient, AnEventCarriesTheLastBreadcrumbsInOrderWhateverTheirNumber) {
  SentryClient client = makeClient();
  // Counts across all rounds, so the same client keeps growing and each round adds just the
  // difference to its total.
  int added = 0;
  // Across the points where the oldest are dropped, and between them.
  for (int total : {299, 300, 599, 600, 601, 1000, 1234}) {
    for (; added < total; ++added) {
      SentryBreadCrumb crumb("info", "update", "default");
      crumb.message = "step " + std::to_string(added + 1);
      client.addBreadCrumb(std::move(crumb));
    }
    const Json::Value crumbs = parse(*client.makeEventBody("x"))["breadcrumbs"]["values"];
    const int kept = std::min(total, 300);
    ASSERT_EQ(crumbs.size(), static_cast<unsigned>(kept)) << total;
    // At a total of 601, 300 are kept and the first is step 601 - 300 + 1 = 302; at 299 all are
    // kept and the first is step 1.
    EXPECT_EQ(crumbs[0]["message"].asString(), "step " + std::to_string(total - kept + 1)) << total;
    EXPECT_EQ(crumbs[kept - 1]["message"].asString(), "step " + std::to_string(total)) << total;
  }
}

TEST(SentryClient, NoEventWhileBackingOff) {
  SentryClient client = makeClient();
  // backoffState() gives access to the client's own state, so setting and resetting it here
  // decides whether the next body is built.
  client.backoffState().setBackOff(120);
  EXPECT_FALSE(client.makeEventBody("[Error: x.cpp(1)] dropped").has_value());
  client.backoffState().reset();
  EXPECT_TRUE(client.makeEventBody("[Error: x.cpp(1)] sent").has_value());
}

TEST(SentryClient, ResponseBodyReadsTheEchoedId) {
  sentry::registerTypes();
  sentry::details::PostResponseBody answer;
  reflection::json::ParseRootContext context("SentryResponse");
  reflection::json::fromString(answer, R"({"id": "fc6d8c0c43fc4630ad850ee518f1b9d0"})", context);
  EXPECT_FALSE(context.hasErrors());
  EXPECT_EQ(answer.id, "fc6d8c0c43fc4630ad850ee518f1b9d0");
}

TEST(SentryClient, TextsBeyondAsciiAreFilteredBeforeTheyAreEscaped) {
  SentryClient client = makeClient();
  // Recorded before the folder was blacklisted, as the start-up's first breadcrumbs are.
  SentryBreadCrumb early("info", "config", "default");
  // A \x escape takes in as many hex digits as follow. The r after \xbc ends it; a name going on
  // with a letter from a to f would need the literal split.
  early.message = "Game data directory: /home/j\xc3\xbcrgen/.local/share/blockvale";
  client.addBreadCrumb(std::move(early));
  client.addTag("home", "/home/j\xc3\xbcrgen");
  // Both the breadcrumb and the tag are already stored, so cleaning texts on their way in would
  // miss them; the filter has to run over the stored ones when the body is built.
  client.blacklist("/home/j\xc3\xbcrgen");
  const auto body = client.makeEventBody("[Error: main.cpp(3)] cannot write /home/j\xc3\xbcrgen/x");
  ASSERT_TRUE(body.has_value());
  for (const char* spelling : {"j\xc3\xbcrgen", "j\\u00fcrgen", "rgen"}) {
    EXPECT_EQ(body->find(spelling), std::string::npos) << spelling << " in " << *body;
  }
  const Json::Value v = parse(*body);
  EXPECT_EQ(v["breadcrumbs"]["values"][0]["message"].asString(), "Game data directory: .../.local/share/blockvale");
  EXPECT_EQ(v["tags"][0][1].asString(), "...");
  EXPECT_EQ(v["message"].asString(), "main.cpp(3) cannot write .../x");
}

TEST(SentryClient, RetryAfterIsReadAlikeInEveryLocale) {
  struct Row {
    const char* value;
    long long seconds;
  };
  const Row rows[] = {{" 120\r\n", 120}, {"2.5", 3}, {" 2.4", 2}, {"+7", 7},        {"0.4", 0},   {"-5", 0},
                      {"soon", 60},      {"", 60},   {"nan", 60}, {"1e999", 86400}, {"1e-999", 0}};
  auto check = [&rows](const char* locale) {
    for (const Row& r : rows) {
      EXPECT_EQ(sentry::retryAfterSeconds({{"retry-after", r.value}}), r.seconds) << locale << " '" << r.value << "'";
    }
  };
  check("C");
  const testsupport::CommaLocale comma;
  if (!comma.ok()) GTEST_SKIP() << "no locale with decimal commas could be made";
  check("de_DE.UTF-8");
}

}  // namespace
