/*
 * Runs SentryClient against local HTTP servers and checks what goes over the wire, how the answers
 * change its back-off state and what reaches the log. Events are handed to the client's queue, so
 * a test may look at requests or log lines only after the client has been destroyed, flushed or
 * shut down. That is why most clients live in an inner block, or inside capture. The log capture
 * belongs to the fixture and gathers lines from every client in one test, so expectations look for
 * distinctive parts of a message.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <json/reader.h>

#include <regex>
#include <sstream>

#include "http_fixture.h"
#include "log_capture.h"
#include "net/curl_wrap.h"
#include "sentry/sentry_client.h"

namespace {

using sentry::SentryClient;

class SentryPostingTest : public ::testing::Test {
 protected:
  // Runs once, before the first client of the suite. ASSERT_TRUE is usable here because the
  // function returns void.
  static void SetUpTestSuite() { ASSERT_TRUE(brelin::net::initialize()); }

  std::string host() const { return "127.0.0.1:" + std::to_string(receiver.port()); }

  // Posts one event and waits for the client's queue to finish with it.
  template <typename Setup>
  void capture(const std::string& text, Setup&& setup) {
    // The arguments can be traced to the request: the first becomes "release", "42" the project
    // part of /api/42/store/, and "pubkey123" the sentry_key in the X-Sentry-Auth header.
    SentryClient client("launcher-bootstrap@795", "http", host(), "42", "pubkey123");
    setup(client);
    client.captureError(text);
    // Copied out while the client still exists, because the back-off state is reached through it
    // and the tests see it only after capture returns.
    lastBackoff = client.backoffState().getRemainingBackoffInMillis();
  }  // the client's queue drains before the client is gone

  bool logged(const std::string& part) const { return log.contains(part); }

  testsupport::HttpFixture receiver;
  testsupport::LogCapture log;
  // Starts at -1 so that a test which never called capture cannot pass a check for 0.
  long long lastBackoff = -1;
};

TEST_F(SentryPostingTest, TheRequestIsTheStoreProtocol) {
  receiver.on("/api/42/store/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"id": "fc6d8c0c43fc4630ad850ee518f1b9d0"})", "application/json");
  });
  // The client takes this log line apart: level and time are dropped, "main.cpp(12)" becomes the
  // culprit and also starts the message, and the rest follows it. With the blacklisted prefix
  // replaced, the result is "main.cpp(12) cannot open .../.local/share/x".
  capture("[Error: 2026-12-18 10:00:00.000000: main.cpp(12)] cannot open /home/player/.local/share/x",
          [](SentryClient& c) {
            c.blacklist("/home/player");
            c.addTag("os", "Linux /home/player");
            sentry::details::SentryBreadCrumb first("info", "startup", "default");
            first.message = "first in /home/player";
            c.addBreadCrumb(std::move(first));
            sentry::details::SentryBreadCrumb second("warning", "network", "default");
            second.message = "second";
            c.addBreadCrumb(std::move(second));
          });
  const auto received = receiver.received();
  // Fatal on purpose: received[0] below would be out of range without a request.
  ASSERT_EQ(received.size(), 1u);
  const auto& r = received[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.path, "/api/42/store/");
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  EXPECT_EQ(r.header("User-Agent"), "sentry-light-native/0.1");
  EXPECT_EQ(r.header("X-Sentry-Auth"),
            "Sentry sentry_version=7, sentry_key=pubkey123, sentry_client=sentry-light-native/0.1");
  // Searches the raw text, not single fields, so the blacklisted path is caught wherever in the
  // body it turns up.
  EXPECT_EQ(r.body.find("/home/player"), std::string::npos) << r.body;

  Json::Value body;
  std::istringstream in(r.body);
  ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &body, nullptr));
  for (const char* key :
       {"breadcrumbs", "culprit", "event_id", "message", "platform", "release", "tags", "timestamp"}) {
    EXPECT_TRUE(body.isMember(key)) << key;
  }
  // Nothing fills "extra", and the JSON mapping leaves an empty map out.
  EXPECT_FALSE(body.isMember("extra")) << r.body;
  EXPECT_EQ(body["release"].asString(), "launcher-bootstrap@795");
  EXPECT_EQ(body["culprit"].asString(), "main.cpp(12)");
  EXPECT_EQ(body["message"].asString(), "main.cpp(12) cannot open .../.local/share/x");
  // In an id of 32 hex digits without dashes, index 12 is the first digit of the third UUID group,
  // which holds the version; 4 marks a random UUID.
  EXPECT_EQ(body["event_id"].asString()[12], '4');
  // Tags are an array of [name, value] pairs, so [0][1] is the value of the first tag.
  EXPECT_EQ(body["tags"][0][1].asString(), "Linux ...");  // tags are filtered with the rest of the body
  ASSERT_EQ(body["breadcrumbs"]["values"].size(), 2u);
  EXPECT_EQ(body["breadcrumbs"]["values"][0]["message"].asString(), "first in ...");  // oldest first
  EXPECT_EQ(body["breadcrumbs"]["values"][1]["level"].asString(), "warning");
  EXPECT_EQ(lastBackoff, 0);
}

TEST_F(SentryPostingTest, RateLimitingBacksOff) {
  // One answer from the server and the back-off in seconds that the client must derive from it.
  struct Row {
    int status;
    std::string header;
    std::string value;
    long long seconds;
  };
  // A numeric retry-after is used and rounded up, so 2.5 gives 3. A missing header or a value that
  // is not a number gives 60, and the name is matched in lower case, so the "Retry-After" row also
  // ends at 60.
  for (const Row& row : {Row{429, "retry-after", "120", 120}, Row{429, "", "", 60}, Row{503, "retry-after", "2.5", 3},
                         Row{429, "Retry-After", "120", 60}, Row{429, "retry-after", "soon", 60}}) {
    // Each row has its own server and client, so neither the request count nor an earlier back-off
    // carries over.
    testsupport::HttpFixture server;
    server.on("/api/42/store/", [row](const httplib::Request&, httplib::Response& res) {
      res.status = row.status;
      if (!row.header.empty()) res.set_header(row.header.c_str(), row.value);
      res.set_content("slow down", "application/octet-stream");
    });
    long long remaining = 0;
    {
      SentryClient client("r", "http", "127.0.0.1:" + std::to_string(server.port()), "42", "k");
      client.captureError("[Error: a.cpp(1)] first");
      ASSERT_TRUE(server.waitForRequests(1));
      // Wait for the answer to be handled; the queue finishes it right after the transfer.
      for (int i = 0; i < 2000 && client.backoffState().until.load() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      remaining = client.backoffState().getRemainingBackoffInMillis();
      client.captureError("[Error: a.cpp(2)] dropped while backing off");
    }
    // Some of the back-off has already run down when it is read, so five seconds of slack are
    // allowed: a 120 second answer must leave more than 115000 and at most 120000 ms. For the 3
    // second row the lower bound is negative, and the log check after the loop pins the rounding.
    EXPECT_GT(remaining, (row.seconds - 5) * 1000) << row.status << " " << row.header << " " << row.value;
    EXPECT_LE(remaining, row.seconds * 1000) << row.status << " " << row.header << " " << row.value;
    // Counted after the client is gone, so the second event can no longer be waiting in the queue.
    EXPECT_EQ(server.received().size(), 1u) << "the event during back-off is dropped";
  }
  EXPECT_TRUE(logged("Rate limiting activated (429). Instructed to back off for 120 seconds."));
  EXPECT_TRUE(logged("Rate limiting activated (503). Instructed to back off for 3 seconds."));
}

TEST_F(SentryPostingTest, OtherAnswersAreLogged) {
  receiver.on("/api/42/store/", [](const httplib::Request&, httplib::Response& res) {
    res.status = 413;
    res.set_content("too big", "text/plain");
  });
  capture("[Error: a.cpp(1)] x", [](SentryClient&) {});
  EXPECT_TRUE(logged("Payload too large response."));

  testsupport::HttpFixture broken;
  broken.on("/api/42/store/", [](const httplib::Request&, httplib::Response& res) { res.status = 500; });
  {
    // A separate client per server, closed before the log is read. The text "x" lacks the "[Error:
    // ...]" form and is posted all the same.
    SentryClient client("r", "http", "127.0.0.1:" + std::to_string(broken.port()), "42", "k");
    client.captureError("x");
  }
  EXPECT_TRUE(logged("] 500 "));

  testsupport::HttpFixture odd;
  odd.on("/api/42/store/", [](const httplib::Request&, httplib::Response& res) {
    // Valid JSON with two faults, a number as id and an unknown key. Both must be logged, so
    // reading the answer may not stop at the first one.
    res.set_content(R"({"id": 5, "extra": 1})", "application/json");
  });
  {
    SentryClient client("r", "http", "127.0.0.1:" + std::to_string(odd.port()), "42", "k");
    client.captureError("x");
  }
  EXPECT_TRUE(logged("SentryResponse.id: Expected string value"));
  EXPECT_TRUE(logged("SentryResponse.extra: Unknown key"));
  EXPECT_TRUE(logged("Deserialization failed"));
}

TEST_F(SentryPostingTest, IncompleteConfigurationSendsNothing) {
  receiver.on("/api/42/store/",
              [](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
  {
    // An empty public key here and an empty project id below: either alone is enough to keep the
    // event from being posted.
    SentryClient client("r", "http", host(), "42", "");
    client.captureError("[Error: a.cpp(1)] not sent");
  }
  {
    SentryClient client("r", "http", host(), "", "k");
    client.captureError("[Error: a.cpp(1)] not sent");
  }
  EXPECT_TRUE(receiver.received().empty());
}

TEST_F(SentryPostingTest, AnUnreachableServiceIsOnlyLogged) {
  {
    // Nothing is expected to listen on port 1, so the connection fails and the queue has an error
    // to log.
    SentryClient client("r", "http", "127.0.0.1:1", "42", "k");
    client.captureError("[Error: a.cpp(1)] nobody listens");
  }
  EXPECT_TRUE(logged("NetQueue: Action failed with result"));
}

TEST_F(SentryPostingTest, TheEndOfARunWaitsForAnswersThenStopsWhatIsLeft) {
  receiver.on("/api/42/store/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"id": "fc6d8c0c43fc4630ad850ee518f1b9d0"})", "application/json");
  });
  {
    SentryClient client("r", "http", host(), "42", "k");
    EXPECT_TRUE(client.flush(std::chrono::milliseconds(0)));  // nothing on its way
    for (int i = 0; i < 3; ++i) client.captureError("[Error: a.cpp(1)] sent " + std::to_string(i));
    // Twenty seconds is only an upper limit; flush returns true once all three events are
    // finished.
    EXPECT_TRUE(client.flush(std::chrono::seconds(20)));
    EXPECT_EQ(receiver.received().size(), 3u);  // answered means received
    client.shutdown();
    // An event captured after shutdown is discarded, which the unchanged count of 3 below
    // confirms.
    client.captureError("[Error: a.cpp(2)] after the end");
    client.shutdown();  // again: nothing left to do
  }
  EXPECT_EQ(receiver.received().size(), 3u);

  testsupport::SilentServer silent;
  SentryClient client("r", "http", "127.0.0.1:" + std::to_string(silent.port()), "42", "k");
  client.captureError("[Error: a.cpp(3)] never answered");
  // The server never answers, so the upload is still pending after 200 ms and flush reports false.
  EXPECT_FALSE(client.flush(std::chrono::milliseconds(200)));
  client.shutdown();  // stops the upload instead of waiting for its time-out
  EXPECT_TRUE(logged("NetQueue: Action aborted: "));
  // The aborted upload has left the queue, so even a flush without waiting time succeeds.
  EXPECT_TRUE(client.flush(std::chrono::milliseconds(0)));
}

}  // namespace
