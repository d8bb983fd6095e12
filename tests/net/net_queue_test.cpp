/*
 * Runs a NetQueue against HTTP and HTTPS servers on loopback and checks how a request ends: its
 * status, HTTP code, error text, body and log lines. A test sets routes on a server, queues a
 * request and waits for its completion future, or for the queue's destructor, before it reads the
 * result fields, since the queue's worker fills them in until then. Between the two stands the
 * request's handler: write sees the data as it comes, and finish gives the verdict that settles
 * the status or asks for another attempt. Several tests replace one or both to force one path. The
 * speed floor and the CURL_CA_BUNDLE variable belong to the whole process, so a test that changes
 * them puts them back.
 */
#include "net/net_queue.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <regex>
#include <thread>

#include "fresh_process.h"
#include "http_fixture.h"
#include "log_capture.h"
#include "net/curl_wrap.h"
#include "net/transfer.h"

namespace {

using brelin::net::NetQueue;
using brelin::net::NetRequest;
using namespace std::chrono_literals;

class NetQueueTest : public ::testing::Test {
 protected:
  // Runs once, before the first test. The tests that swap CURL_CA_BUNDLE build a string from its
  // present value, so the variable has to be set by the time they start.
  static void SetUpTestSuite() {
    ASSERT_TRUE(brelin::net::initialize());
    testsupport::HttpFixture::trustCertificates();
  }

  // Without a body no handler is set here and retries has no effect. With one, the handler keeps
  // the string's address, so the string must outlive the transfer.
  std::shared_ptr<NetRequest> request(const std::string& url, std::string* body = nullptr, int retries = 0) {
    auto r = std::make_shared<NetRequest>(url);
    if (body != nullptr) r->setHandler(std::make_shared<brelin::net::SaveToString>(body, retries));
    return r;
  }
  // Good for one call per request, as a future can be taken from its completion once. A failed
  // assertion leaves this function but not the test that called it, so the caller's clean-up after
  // it still runs.
  static void run(NetQueue& queue, const std::shared_ptr<NetRequest>& r) {
    queue.queue_action(r);
    ASSERT_EQ(r->completion.get_future().wait_for(60s), std::future_status::ready);
  }

  // Made anew with the fixture for each test; the exact counts of log lines below rest on that.
  testsupport::LogCapture log;
  testsupport::HttpFixture http;
  testsupport::HttpFixture https{true};
};

TEST_F(NetQueueTest, GetOverHttpAndHttps) {
  for (auto* server : {&http, &https}) {
    server->on("/hello",
               [](const httplib::Request&, httplib::Response& res) { res.set_content("hello world", "text/plain"); });
    NetQueue queue("TestAgent/2.0");
    std::string body;
    auto r = request(server->url("/hello"), &body);
    run(queue, r);
    EXPECT_EQ(r->status, NetRequest::Succeeded) << r->errorText;
    EXPECT_EQ(r->httpCode, 200);
    EXPECT_EQ(body, "hello world");
    EXPECT_EQ(r->errorText, "");
    // Waits for the server's own record of the request before its first element is read, which an
    // empty list would not have.
    ASSERT_TRUE(server->waitForRequests(1));
    EXPECT_EQ(server->received()[0].header("User-Agent"), "TestAgent/2.0");
  }
  // One such line for each of the two servers, as both are reached by the same address.
  EXPECT_EQ(log.messages("NetQueue: Primary ip: 127.0.0.1, Host: 127.0.0.1").size(), 2u);
}

TEST_F(NetQueueTest, RequestsStartInQueuingOrder) {
  http.on(R"(/n/(\d+))", [](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
  std::vector<std::shared_ptr<NetRequest>> rs;
  {
    // The log is read after this block because the queue's destructor waits for its work, so all
    // twelve starts are in it. Twelve is twice what a default queue runs at once, so some requests
    // have to wait for a place and must still start in turn.
    NetQueue queue;
    for (int i = 0; i < 12; ++i) {
      rs.push_back(request(http.url("/n/" + std::to_string(i))));
      queue.queue_action(rs.back());
    }
  }
  const auto started = log.messages("NetQueue: Starting net action ");
  ASSERT_EQ(started.size(), 12u);
  for (int i = 0; i < 12; ++i)
    EXPECT_EQ(started[static_cast<std::size_t>(i)],
              "NetQueue: Starting net action " + http.url("/n/" + std::to_string(i)));
  for (const auto& r : rs) EXPECT_EQ(r->status, NetRequest::Succeeded);
}

// The route holds its callers until released, so the number inside it at one moment is the number
// of transfers the queue has under way.
TEST_F(NetQueueTest, AtMostSixTransfersAtOnce) {
  std::mutex m;
  std::condition_variable cv;
  int active = 0;
  int most = 0;
  bool released = false;
  http.on("/slow", [&](const httplib::Request&, httplib::Response& res) {
    std::unique_lock lock(m);
    // The high-water mark. The seventh request can enter only after one of the six has left and
    // lowered active, so a correct queue leaves the mark at 6 to the end.
    most = std::max(most, ++active);
    cv.notify_all();
    // Waiting gives up the lock, which lets the other callers in to be counted. The 20 s limit
    // lets the server's threads go even if the test fails before it sets released.
    cv.wait_for(lock, 20s, [&] { return released; });
    --active;
    res.set_content("done", "text/plain");
  });
  NetQueue queue;
  std::vector<std::shared_ptr<NetRequest>> rs;
  for (int i = 0; i < 7; ++i) {
    rs.push_back(request(http.url("/slow")));
    queue.queue_action(rs.back());
  }
  {
    std::unique_lock lock(m);
    ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return active == 6; }));
  }
  std::this_thread::sleep_for(300ms);  // give a seventh transfer the chance to (wrongly) start
  {
    std::lock_guard lock(m);
    EXPECT_EQ(active, 6);
    // Taken while all six are still held, so it relies on the server recording a request before
    // its handler returns. A seventh here would have been sent too early, even if it had not yet
    // reached the counter.
    EXPECT_EQ(http.received().size(), 6u);
    released = true;
  }
  cv.notify_all();
  for (auto& r : rs) ASSERT_EQ(r->completion.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_EQ(most, 6);
  EXPECT_EQ(http.received().size(), 7u);
}

TEST_F(NetQueueTest, RetriesUntilTheHandlerIsDone) {
  std::atomic<int> calls{0};
  http.on("/flaky", [&](const httplib::Request&, httplib::Response& res) {
    // Calls 1 and 2 are answered with 500 and call 3 with the good body: three calls and two retry
    // lines, well inside the five retries allowed.
    if (++calls < 3) {
      res.status = 500;
      res.set_content("partial garbage", "text/plain");
      return;
    }
    res.set_content("good", "text/plain");
  });
  NetQueue queue;
  std::string body;
  auto r = request(http.url("/flaky"), &body, 5);
  run(queue, r);
  EXPECT_EQ(r->status, NetRequest::Succeeded);
  EXPECT_EQ(body, "good");  // each attempt starts from the first byte
  EXPECT_EQ(calls.load(), 3);
  EXPECT_EQ(log.messages("NetQueue: Action should retry: ").size(), 2u);

  // No route exists for this path, so the answer is a 404. The retry lines were counted above,
  // before this request could add any of its own.
  auto exhausted = request(http.url("/missing"), &body, 2);
  run(queue, exhausted);
  EXPECT_EQ(exhausted->status, NetRequest::Failed);
  EXPECT_EQ(exhausted->httpCode, 404);
}

// An attempt libcurl will not take (out of resources; here the library is torn down after
// the first attempt) fails at once, and its handler is asked as for any attempt that ended: a
// handler waiting for the verdict of its retry is never left waiting. In a process of its own,
// which the torn-down library leaves unusable.
TEST_F(NetQueueTest, AnAttemptLibcurlWillNotTakeIsStillJudged) {
  const testsupport::FreshProcess fresh;
  // The block runs in a child process, whose failed expectations the parent would not count, so
  // the outcome travels as the exit code: 1 if the request was not done within 30 s, 2 if the
  // handler was not asked exactly twice, 3 for a wrong status or error text, and 0 if all is as it
  // should be.
  EXPECT_EXIT(
      {
        struct TearsDownThenRetries : brelin::net::NetHandler {
          std::atomic<int> asked{0};
          int finish(NetRequest* r) override {
            // The first call tears the library down and asks for a retry; the second, for the
            // attempt that could not be set up, takes the default verdict. Without this branch the
            // handler would ask for retries without end.
            if (++asked > 1) return NetHandler::finish(r);
            CurlWrap::teardown();
            return Retry;
          }
        };
        const auto handler = std::make_shared<TearsDownThenRetries>();
        int result = 0;
        {
          NetQueue queue;
          auto r = std::make_shared<NetRequest>(http.url("/not-here"));
          r->setHandler(handler);
          queue.queue_action(r);
          if (r->completion.get_future().wait_for(30s) != std::future_status::ready) {
            result = 1;
          } else if (handler->asked != 2) {
            result = 2;
          } else if (r->status != NetRequest::Failed || r->errorText != "NetQueue: the transfer could not be set up") {
            result = 3;
          }
        }
        // Without the atexit work: libcurl's state cannot be given back once it is torn down.
        _exit(result);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(NetQueueTest, NotFoundWithTheDefaultHandlerFails) {
  NetQueue queue;
  auto r = request(http.url("/nothing-here"));
  // The plain base handler: its finish turns a 404 into a failure, which is logged as one in
  // finalization.
  r->setHandler(std::make_shared<brelin::net::NetHandler>());
  run(queue, r);
  EXPECT_EQ(r->status, NetRequest::Failed);
  EXPECT_EQ(r->httpCode, 404);
  EXPECT_EQ(log.messages("NetQueue: Action failed in finalization: ").size(), 1u);

  struct AlwaysDone : brelin::net::NetHandler {
    // 0 is the verdict that the request is done. It overrides the 404, so the status becomes
    // Succeeded while httpCode keeps what the server answered.
    int finish(NetRequest*) override { return 0; }
  };
  auto forced = request(http.url("/nothing-here"));
  forced->setHandler(std::make_shared<AlwaysDone>());
  run(queue, forced);
  EXPECT_EQ(forced->status, NetRequest::Succeeded);
  EXPECT_EQ(forced->httpCode, 404);
}

TEST_F(NetQueueTest, WholeTransferTimeoutIsTimedOut) {
  http.on("/stall", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
      // One byte goes out and then nothing more. The offset counts bytes sent, so it stays at 1
      // and the condition below stays true: the server does not finish the answer by itself, and
      // the request's 400 ms limit has to end it.
      if (offset == 0) sink.write("x", 1);
      std::this_thread::sleep_for(50ms);
      return offset < 5 * 1024;  // a trickle that outlasts the limit
    });
  });
  NetQueue queue;
  auto r = request(http.url("/stall"));
  r->timeoutMs = 400;
  run(queue, r);
  EXPECT_EQ(r->status, NetRequest::TimedOut);
  EXPECT_FALSE(r->errorText.empty());
  EXPECT_EQ(log.messages("NetQueue: Action timed out: ").size(), 1u);
}

// A transfer must keep up its speed floor over every window: a drip is ended as timed out,
// a slow but steady line is not. The window is shortened for the test.
TEST_F(NetQueueTest, TheSpeedFloorEndsADripButNotASlowLine) {
  const brelin::net::SpeedFloor usual = brelin::net::speedFloor();
  // Sets the floor for a single transfer and its window. The fields left out, which hold the floor
  // for all transfers together, take the defaults of their type.
  brelin::net::setSpeedFloor({1024, 600ms});
  // The first number is sent ten times a second. In a window of 600 ms the drip brings about 36
  // bytes and the slow line about 1800, against the 614 that 1024 bytes per second ask for. The
  // slow body lasts 2.5 s, so it has to pass several windows.
  http.on("/drip", testsupport::HttpFixture::paced(6, 1 << 20));     // 60 B/s
  http.on("/slow", testsupport::HttpFixture::paced(300, 300 * 25));  // 3 KiB/s for 2.5 s
  NetQueue queue;
  auto drip = request(http.url("/drip"));
  run(queue, drip);
  std::string slow;
  auto steady = request(http.url("/slow"), &slow);
  run(queue, steady);
  // Put back before the checks, so that a failed one cannot leave the shortened window to later
  // tests.
  brelin::net::setSpeedFloor(usual);
  EXPECT_EQ(drip->status, NetRequest::TimedOut);
  EXPECT_EQ(drip->errorText, "the transfer was slower than 1024 bytes per second over 600 ms");
  EXPECT_EQ(log.messages("NetQueue: Action timed out: ").size(), 1u);
  EXPECT_EQ(steady->status, NetRequest::Succeeded) << steady->errorText;
  EXPECT_EQ(slow.size(), 300u * 25);
}

TEST_F(NetQueueTest, AbortRequestedEndsTheTransfer) {
  std::atomic<bool> stop{false};
  http.on("/endless", [&](const httplib::Request&, httplib::Response& res) {
    // Not a text type, so that the server does not compress (and hold back) the stream.
    res.set_chunked_content_provider("application/octet-stream", [&](size_t, httplib::DataSink& sink) {
      sink.write("data", 4);
      std::this_thread::sleep_for(10ms);
      return !stop.load();
    });
  });
  struct AbortAfterData : brelin::net::NetHandler {
    // False lets the transfer go on, so it is abortRequested alone that ends it, from within the
    // handler and with data already flowing.
    bool write(NetRequest* r, const char*, std::size_t) override {
      r->abortRequested = 1;
      return false;
    }
  };
  NetQueue queue;
  auto r = request(http.url("/endless"));
  r->setHandler(std::make_shared<AbortAfterData>());
  run(queue, r);
  // Lets the server's endless answer come to its end; it is set back to false before the second
  // request, which needs an endless answer too.
  stop = true;
  EXPECT_EQ(r->status, NetRequest::Failed);  // the handler's default verdict on a failed transfer
  EXPECT_EQ(log.messages("NetQueue: Action aborted: ").size(), 1u);

  auto plain = request(http.url("/endless"));
  // Set before queuing, so the request is already to be aborted when the worker takes it up.
  plain->abortRequested = 1;
  stop = false;
  run(queue, plain);
  stop = true;
  // No handler was set, so Aborted stands here, where the default verdict above turned it into
  // Failed.
  EXPECT_EQ(plain->status, NetRequest::Aborted);
}

TEST_F(NetQueueTest, HandlerWriteCanStopTheTransfer) {
  http.on("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(1 << 20, 'b'), "application/octet-stream");
  });
  struct Refuse : brelin::net::NetHandler {
    // True refuses the data: the queue ends the transfer and logs it as stopped by the handler's
    // write, though the server did nothing wrong.
    bool write(NetRequest*, const char*, std::size_t) override { return true; }
    int finish(NetRequest*) override { return 7; }  // no verdict: the status stands
  };
  NetQueue queue;
  auto r = request(http.url("/big"));
  r->setHandler(std::make_shared<Refuse>());
  run(queue, r);
  EXPECT_EQ(r->status, NetRequest::Failed);
  EXPECT_EQ(log.messages("NetQueue: Action failed in handler write: ").size(), 1u);
}

TEST_F(NetQueueTest, PinningAcceptsTheRightKeyAndRefusesAWrongOne) {
  https.on("/pinned", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  NetQueue queue;
  auto good = request(https.url("/pinned"));
  // One matching pin is enough. The right one stands second, so a check that looked at the first
  // alone would fail here.
  good->pinnedKeys = {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=",
                      testsupport::TestCertificates::get().publicKeyPin};
  run(queue, good);
  EXPECT_EQ(good->status, NetRequest::Succeeded) << good->errorText;

  auto bad = request(https.url("/pinned"));
  bad->pinnedKeys = {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA="};
  run(queue, bad);
  EXPECT_EQ(bad->status, NetRequest::Failed);
  // The number is libcurl's result code for a pinned key that does not match. It tells this
  // failure from one of certificate trust, which would also leave the status at Failed.
  EXPECT_NE(log.messages("(90)").size(), 0u) << "expected libcurl's pinning failure";
}

TEST_F(NetQueueTest, AnUntrustedCertificateIsRefused) {
  https.on("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  // Kept as a copy, because the setenv that follows may change or free the text getenv points to.
  const std::string saved = std::getenv("CURL_CA_BUNDLE");
  ::setenv("CURL_CA_BUNDLE", "/etc/ssl/certs/ca-certificates.crt", 1);
  // Made after the variable is changed, so the test holds whether the bundle is looked up when the
  // queue is made or when a transfer starts.
  NetQueue queue;
  auto r = request(https.url("/x"));
  run(queue, r);
  ::setenv("CURL_CA_BUNDLE", saved.c_str(), 1);
  EXPECT_EQ(r->status, NetRequest::Failed);
}

TEST_F(NetQueueTest, BodiesHeadersAndCookiesAreSent) {
  http.on("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.method + ":" + req.body, "text/plain");
  });
  NetQueue queue;
  for (auto method : {NetRequest::Post, NetRequest::Put, NetRequest::Delete, NetRequest::Get}) {
    std::string body;
    auto r = request(http.url("/echo"), &body);
    r->method = method;
    // Set for all four methods, but only POST and PUT send it: DELETE and GET reach the server
    // with an empty body.
    r->body = "payload {\"a\": 1}";
    r->setContentType("application/json");
    // A header with an empty value is left out of the request altogether, not sent as an empty
    // one.
    r->headers["X-Empty"] = "";
    r->headers["X-Custom"] = "yes";
    r->cookies["session"] = "abc123";
    run(queue, r);
    ASSERT_EQ(r->status, NetRequest::Succeeded) << r->errorText;
    switch (method) {
      case NetRequest::Post: EXPECT_EQ(body, "POST:payload {\"a\": 1}"); break;
      case NetRequest::Put: EXPECT_EQ(body, "PUT:payload {\"a\": 1}"); break;
      case NetRequest::Delete: EXPECT_EQ(body, "DELETE:"); break;
      case NetRequest::Get: EXPECT_EQ(body, "GET:"); break;
    }
  }
  const auto received = http.received();
  ASSERT_EQ(received.size(), 4u);
  for (const auto& r : received) {
    EXPECT_FALSE(r.hasHeader("X-Empty")) << r.method;
    EXPECT_EQ(r.header("X-Custom"), "yes");
    EXPECT_EQ(r.header("Cookie"), "session=abc123") << r.method;
    // Sent with all four methods, also with the two that carry no body.
    EXPECT_EQ(r.header("Content-Type"), "application/json");
  }
}

TEST_F(NetQueueTest, AHandleUsedAgainCarriesNothingOfTheRequestBefore) {
  http.on("/cookie", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Set-Cookie", "left=behind; Path=/");
    res.set_content("0123456789", "text/plain");
  });
  http.on("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.method + ":" + req.body, "text/plain");
  });
  http.on("/moved", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(http.url("/echo")); });
  // One transfer at a time: each request runs on the handle the one before it used.
  NetQueue queue("TestAgent/2.0", NetQueue::Limits{1, 0});
  // One request of the sequence: set changes a fresh request before it is queued, and body is
  // compared only when the status is Succeeded.
  struct Step {
    const char* name;
    std::string url;
    std::function<void(NetRequest&)> set;
    NetRequest::Status status;
    std::string body;
  };
  // The order matters, as each step runs after one that could leave something behind: a range and
  // cookies before a post, a post before a redirected GET, a failed connection and a transfer cut
  // at its limit before ordinary requests.
  const std::vector<Step> steps = {
      {"a range with its own agent, header and cookie, and a cookie set by the server", http.url("/cookie"),
       [](NetRequest& r) {
         // Goes out as "bytes=4-". Of the ten bytes "0123456789" the server then sends the last
         // six, "456789", which just fit the maxBytes of 6 set below.
         r.resumeFrom = 4;
         r.userAgent = "Other/1.0";
         r.headers["X-Custom"] = "yes";
         r.cookies["sent"] = "1";
         r.maxBytes = 6;
         r.timeoutMs = 30000;
       },
       NetRequest::Succeeded, "456789"},
      {"a post", http.url("/echo"),
       [](NetRequest& r) {
         r.method = NetRequest::Post;
         r.body = "payload";
       },
       NetRequest::Succeeded, "POST:payload"},
      {"a redirect", http.url("/moved"), [](NetRequest&) {}, NetRequest::Succeeded, "GET:"},
      {"a refused connection", "http://127.0.0.1:1/refused", [](NetRequest&) {}, NetRequest::Failed, ""},
      {"more than the limit", http.url("/cookie"), [](NetRequest& r) { r.maxBytes = 3; }, NetRequest::Failed, ""},
      {"a plain get", http.url("/echo"), [](NetRequest&) {}, NetRequest::Succeeded, "GET:"},
  };
  for (const Step& step : steps) {
    std::string body;
    auto r = request(step.url, &body);
    step.set(*r);
    run(queue, r);
    EXPECT_EQ(r->status, step.status) << step.name << ": " << r->errorText;
    if (step.status == NetRequest::Succeeded) {
      EXPECT_EQ(body, step.body) << step.name;
    }
  }
  const auto received = http.received();
  // One arrival each for the range, the post, the transfer over its limit and the plain get, and
  // two for the redirect, which is followed from /moved to /echo.
  ASSERT_EQ(received.size(), 6u);  // the refused connection reached nobody
  EXPECT_EQ(received[0].header("Range"), "bytes=4-");
  EXPECT_EQ(received[0].header("Cookie"), "sent=1");
  EXPECT_EQ(received[0].header("User-Agent"), "Other/1.0");
  // Starts after the first request, which alone asked for a range, cookie, header and agent of its
  // own. The missing Cookie header also shows that the one the server set with "left=behind" is
  // not kept for later requests.
  for (std::size_t i = 1; i < received.size(); ++i) {
    const auto& seen = received[i];
    EXPECT_FALSE(seen.hasHeader("Range")) << i;
    EXPECT_FALSE(seen.hasHeader("Cookie")) << i;
    EXPECT_FALSE(seen.hasHeader("X-Custom")) << i;
    EXPECT_EQ(seen.header("User-Agent"), "TestAgent/2.0") << i;
    // Index 1 is the post itself; from index 2 on its method and body must be gone.
    if (i > 1) {
      EXPECT_EQ(seen.method, "GET") << i;
      EXPECT_EQ(seen.body, "") << i;
    }
  }
}

TEST_F(NetQueueTest, ResponseHeadersAreStoredAsTheyArrive) {
  http.on("/h", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Retry-After", "7");
    res.set_content("x", "text/plain");
  });
  NetQueue queue;
  auto r = request(http.url("/h"));
  run(queue, r);
  // The value is all that follows the colon, with the space before it and the line end after it.
  // retryAfterOf accepts it in this form, so whoever reads another header from here has to trim it
  // first.
  EXPECT_EQ(r->responseHeaders.at("Retry-After"), " 7\r\n");
}

TEST_F(NetQueueTest, RedirectsFollowHttpAndHttpsOnly) {
  https.on("/target",
           [](const httplib::Request&, httplib::Response& res) { res.set_content("arrived", "text/plain"); });
  http.on("/to-https",
          [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(https.url("/target")); });
  http.on("/to-http",
          [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(http.url("/to-https")); });
  http.on("/to-file", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("file:///etc/passwd"); });
  http.on("/to-ftp", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("ftp://127.0.0.1/x"); });
  NetQueue queue;
  std::string body;
  // Two redirects in a row: /to-http leads to /to-https, and that to /target on the TLS server, so
  // a change from HTTP to HTTPS is followed too.
  auto r = request(http.url("/to-http"), &body);
  run(queue, r);
  EXPECT_EQ(r->status, NetRequest::Succeeded) << r->errorText;
  EXPECT_EQ(body, "arrived");
  for (const char* path : {"/to-file", "/to-ftp"}) {
    std::string refused;
    auto bad = request(http.url(path), &refused);
    run(queue, bad);
    EXPECT_EQ(bad->status, NetRequest::Failed) << path;
    // Text that /etc/passwd contains, so finding it would mean that the file: redirect had been
    // followed.
    EXPECT_EQ(refused.find("root:"), std::string::npos);
  }
}

TEST_F(NetQueueTest, BrokenServersAndUrlsEndAsAStatus) {
  http.on("/cut", [](const httplib::Request&, httplib::Response& res) {
    // Promises 100000 bytes and sends 1000. The second call returns false, which ends the answer
    // 99000 bytes short, so the client sees a lost connection rather than a short but complete
    // body.
    res.set_content_provider(100000, "application/octet-stream", [](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset > 0) return false;  // drop the connection mid-body
      sink.write(std::string(1000, 'c').data(), 1000);
      return true;
    });
  });
  NetQueue queue;
  // From a transfer cut midway, through a port nobody listens on, to addresses that cannot be
  // parsed, a scheme that is refused and no address at all. Each must still complete, with a
  // status and an error text.
  for (const std::string& url :
       {http.url("/cut"), std::string("http://127.0.0.1:1/refused"), std::string("https://[::1"),
        std::string("not a url"), std::string("ftp://127.0.0.1/x"), std::string("")}) {
    auto r = request(url);
    run(queue, r);
    EXPECT_EQ(r->status, NetRequest::Failed) << url;
    EXPECT_FALSE(r->errorText.empty()) << url;
  }
  // The bound leaves room for one of the six to fail without this line.
  EXPECT_GE(log.messages("NetQueue: Action failed with result \"").size(), 5u);
}

TEST_F(NetQueueTest, WhatStoppedAFailedTransferIsNamed) {
  http.on("/cut", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(100000, "application/octet-stream", [](size_t offset, size_t, httplib::DataSink& sink) {
      if (offset > 0) return false;
      sink.write(std::string(1000, 'c').data(), 1000);
      return true;
    });
  });
  http.on("/gone", [](const httplib::Request&, httplib::Response& res) { res.status = 410; });
  https.on("/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  testsupport::SilentServer silent;
  using brelin::net::TransferProblem;
  // What a request to url must report. httpCode is 0 where no answer came; the cut transfer keeps
  // its 200, because the status line arrived before the connection was lost.
  struct Row {
    std::string url;
    TransferProblem problem;
    std::int32_t httpCode;
    std::string caBundle;  // empty: the test CA
    std::int64_t timeoutMs = 0;
  };
  const Row rows[] = {
      {http.url("/gone"), TransferProblem::None, 410, ""},
      {http.url("/cut"), TransferProblem::ConnectionLost, 200, ""},
      {"http://127.0.0.1:1/refused", TransferProblem::ConnectionRefused, 0, ""},
      {https.url("/x"), TransferProblem::UntrustedCertificate, 0, "/etc/ssl/certs/ca-certificates.crt"},
      {"http://127.0.0.1:" + std::to_string(silent.port()) + "/", TransferProblem::TimedOut, 0, "", 300},
  };
  const std::string testCa = std::getenv("CURL_CA_BUNDLE");
  for (const Row& row : rows) {
    ::setenv("CURL_CA_BUNDLE", row.caBundle.empty() ? testCa.c_str() : row.caBundle.c_str(), 1);
    // A new queue for each row, since the CA bundle may have changed since the row before.
    NetQueue queue;
    auto r = request(row.url);
    r->timeoutMs = row.timeoutMs;
    run(queue, r);
    // Not a check for Failed, because the last row ends as TimedOut.
    EXPECT_NE(r->status, NetRequest::Succeeded) << row.url;
    EXPECT_EQ(r->problem, row.problem) << row.url << ": " << r->errorText;
    EXPECT_EQ(r->httpCode, row.httpCode) << row.url;
  }
  ::setenv("CURL_CA_BUNDLE", testCa.c_str(), 1);
  // A refused HTTP request names its status in the log, as a failed transfer names its cause.
  EXPECT_EQ(log.messages("NetQueue: Action failed with HTTP status 410: " + http.url("/gone")).size(), 1u);
}

TEST_F(NetQueueTest, GarbageFromARawSocketIsAFailure) {
  httplib::Server unused;  // the raw server below is a plain socket speaking nonsense
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port is left at 0, so the system picks a free one at bind; getsockname then reads back
  // which, in network byte order.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  ::listen(listener, 4);
  // Serves a single connection. It reads once before it replies, so that the nonsense arrives as
  // the answer to a request already sent.
  std::thread garbage([listener] {
    const int c = ::accept(listener, nullptr, nullptr);
    char buffer[4096];
    [[maybe_unused]] auto n = ::read(c, buffer, sizeof buffer);
    const std::string reply = "HTTP/9.9 banana\r\n\x01\x02\x03: \xff\r\nContent-Length: -5\r\n\r\nxx";
    n = ::write(c, reply.data(), reply.size());
    ::close(c);
  });
  NetQueue queue;
  auto r = request("http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/");
  run(queue, r);
  // The thread uses the listener in accept, so it has to end before the socket is closed.
  garbage.join();
  ::close(listener);
  EXPECT_EQ(r->status, NetRequest::Failed);
}

TEST_F(NetQueueTest, DestroyingAQueueWaitsForOutstandingWork) {
  http.on("/w", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(20ms);
    res.set_content("w", "text/plain");
  });
  std::vector<std::shared_ptr<NetRequest>> rs;
  {
    // Twenty requests of at least 20 ms each, more than the queue runs at once, so its destructor
    // is reached with work both under way and still waiting. Neither may be dropped.
    NetQueue queue;
    for (int i = 0; i < 20; ++i) {
      rs.push_back(request(http.url("/w")));
      queue.queue_action(rs.back());
    }
  }
  for (const auto& r : rs) {
    // Waits no time at all: the future must be ready already when the destructor has returned.
    EXPECT_EQ(r->completion.get_future().wait_for(0s), std::future_status::ready);
    EXPECT_EQ(r->status, NetRequest::Succeeded);
  }
  EXPECT_EQ(log.messages("NetQueue: Done.").size(), 1u);
}

TEST_F(NetQueueTest, AQueueWithoutRequestsShutsDownWithoutWaiting) {
  { NetQueue queue; }
  EXPECT_EQ(log.messages("NetQueue: Setting up.").size(), 1u);
  EXPECT_EQ(log.messages("NetQueue: Initiating shutdown.").size(), 1u);
  // The worker starts with the first request, not with the queue, so here there is no thread to
  // wait for.
  EXPECT_TRUE(log.messages("NetQueue: Waiting for worker thread").empty());
}

TEST_F(NetQueueTest, RequestsQueuedFromManyThreads) {
  http.on("/t", [](const httplib::Request&, httplib::Response& res) { res.set_content("t", "text/plain"); });
  NetQueue queue;
  std::vector<std::thread> producers;
  std::mutex m;
  std::vector<std::shared_ptr<NetRequest>> rs;
  for (int t = 0; t < 4; ++t) {
    producers.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto r = request(http.url("/t"));
        {
          // Guards the list alone. The request is queued after the lock is released, so that the
          // four threads really meet inside queue_action.
          std::lock_guard lock(m);
          rs.push_back(r);
        }
        queue.queue_action(r);
      }
    });
  }
  // Once the producers have ended, the list can be read without the lock, and all 40 requests are
  // in it.
  for (auto& p : producers) p.join();
  for (auto& r : rs) {
    ASSERT_EQ(r->completion.get_future().wait_for(30s), std::future_status::ready);
    EXPECT_EQ(r->status, NetRequest::Succeeded);
  }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BLOCKVALE_SANITIZED 1
#endif

TEST_F(NetQueueTest, AWorkerThatCannotStartFailsTheRequest) {
#ifdef BLOCKVALE_SANITIZED
  GTEST_SKIP() << "limits the address space, which the sanitizers' shadow memory does not fit";
#else
  // The limit on address space cannot be lifted from the rest of the tests if it is set here, so
  // it is set in a child process. The queue is made before the limit and starts its worker only
  // when the request is queued, which is where the thread fails to start. The request must then
  // complete as Failed within 5 s instead of leaving its caller waiting, and the child exits with
  // 0 only if both hold.
  EXPECT_EXIT(
      {
        NetQueue queue;
        rlimit limit{};
        ::getrlimit(RLIMIT_AS, &limit);
        limit.rlim_cur = 64 << 20;  // too little room for a thread's stack
        ::setrlimit(RLIMIT_AS, &limit);
        auto r = std::make_shared<NetRequest>("http://127.0.0.1:1/");
        queue.queue_action(r);
        const bool finished = r->completion.get_future().wait_for(5s) == std::future_status::ready;
        std::_Exit(finished && r->status == NetRequest::Failed ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
#endif
}

}  // namespace
