// How the net queue's worker keeps every transfer moving: a transfer its handler pauses holds
// up no other and goes on, from the bytes it refused, once resumed; a retry waits for its time
// in the queue while other requests run; a line that only trickles is ended, a slow one is
// not; an error answer's body is never read; and the retry policy's waits, as a table.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "http_fixture.h"
#include "log_capture.h"
#include "net/curl_wrap.h"
#include "net/net_queue.h"
#include "net/retry_policy.h"
#include "net/transfer.h"

namespace {

using brelin::net::NetHandler;
using brelin::net::NetQueue;
using brelin::net::NetRequest;
using brelin::net::RetryPolicy;
using brelin::net::TransferOutcome;
using brelin::net::TransferProblem;
using namespace std::chrono_literals;

class FlowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(brelin::net::initialize()); }
  static bool finished(const std::shared_ptr<NetRequest>& r, std::chrono::seconds within = 30s) {
    return r->completion.get_future().wait_for(within) == std::future_status::ready;
  }
  testsupport::LogCapture log;
  testsupport::HttpFixture http;
};

// Takes nothing until told to, then everything; counts what it was offered meanwhile.
struct Holding : NetHandler {
  std::atomic<bool> open{false};
  std::atomic<int> refused{0};
  std::string body;
  Taken take(NetRequest*, const char* data, std::size_t size) override {
    if (!open) {
      ++refused;
      return Taken::Pause;
    }
    body.append(data, size);
    return Taken::All;
  }
};

TEST_F(FlowTest, APausedTransferHoldsUpNoOtherAndGoesOnWithTheBytesItRefused) {
  const std::string big(2u << 20, 'b');
  http.on("/big",
          [&](const httplib::Request&, httplib::Response& res) { res.set_content(big, "application/octet-stream"); });
  http.on("/small", [](const httplib::Request&, httplib::Response& res) { res.set_content("small", "text/plain"); });
  NetQueue queue;
  auto held = std::make_shared<NetRequest>(http.url("/big"));
  auto holding = std::make_shared<Holding>();
  held->setHandler(holding);
  auto heldDone = held->completion.get_future();
  queue.queue_action(held);
  for (int i = 0; i < 500 && holding->refused == 0; ++i) std::this_thread::sleep_for(2ms);
  ASSERT_GT(holding->refused.load(), 0);
  // While it is paused, others come and go on the same worker.
  for (int i = 0; i < 3; ++i) {
    std::string body;
    auto other = std::make_shared<NetRequest>(http.url("/small"));
    other->setHandler(std::make_shared<brelin::net::SaveToString>(&body));
    queue.queue_action(other);
    ASSERT_TRUE(finished(other, 10s));
    EXPECT_EQ(other->status, NetRequest::Succeeded);
    EXPECT_EQ(body, "small");
  }
  EXPECT_EQ(heldDone.wait_for(0s), std::future_status::timeout);
  holding->open = true;
  queue.resume(held);
  ASSERT_EQ(heldDone.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(held->status, NetRequest::Succeeded);
  EXPECT_TRUE(holding->body == big) << "every byte once, in order";
}

// A retry waits in the queue for its time: the worker goes on with other requests, and the
// attempt starts no sooner than asked.
TEST_F(FlowTest, ARetryWaitsForItsTimeWithoutHoldingTheWorker) {
  std::atomic<int> asked{0};
  http.on("/busy", [&](const httplib::Request&, httplib::Response& res) {
    res.status = ++asked == 1 ? 503 : 200;
    res.set_content("x", "text/plain");
  });
  http.on("/other", [](const httplib::Request&, httplib::Response& res) { res.set_content("y", "text/plain"); });
  struct RetryLater : NetHandler {
    std::chrono::steady_clock::time_point retried{};
    int finish(NetRequest* r) override {
      if (r->status == NetRequest::Succeeded || retried != std::chrono::steady_clock::time_point{})
        return NetHandler::finish(r);
      retried = std::chrono::steady_clock::now();
      r->notBefore = retried + 400ms;
      return Retry;
    }
  };
  NetQueue queue;
  auto busy = std::make_shared<NetRequest>(http.url("/busy"));
  auto handler = std::make_shared<RetryLater>();
  busy->setHandler(handler);
  queue.queue_action(busy);
  for (int i = 0; i < 500 && asked == 0; ++i) std::this_thread::sleep_for(2ms);
  std::this_thread::sleep_for(20ms);
  auto other = std::make_shared<NetRequest>(http.url("/other"));
  const auto before = std::chrono::steady_clock::now();
  queue.queue_action(other);
  ASSERT_TRUE(finished(other));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 300ms) << "not held behind the waiting retry";
  ASSERT_TRUE(finished(busy));
  EXPECT_EQ(busy->status, NetRequest::Succeeded);
  EXPECT_EQ(asked.load(), 2);
  EXPECT_GE(std::chrono::steady_clock::now() - handler->retried, 400ms);
}

// A line that carries less than the trickle floor, all its transfers together, is ended,
// though each is above the stall floor; a steady one above it is not. Windows shortened.
TEST_F(FlowTest, TheTrickleFloorEndsADripAboveTheStallFloorButNotASteadyLine) {
  const brelin::net::SpeedFloor usual = brelin::net::speedFloor();
  brelin::net::setSpeedFloor({1024, 60s, 4096, 600ms});
  http.on("/drip", testsupport::HttpFixture::paced(200, 1 << 20));     // 2 KiB/s
  http.on("/steady", testsupport::HttpFixture::paced(800, 800 * 14));  // 8 KiB/s for 1.4 s
  NetQueue queue;
  auto drip = std::make_shared<NetRequest>(http.url("/drip"));
  queue.queue_action(drip);
  ASSERT_TRUE(finished(drip));
  std::string body;
  auto steady = std::make_shared<NetRequest>(http.url("/steady"));
  steady->setHandler(std::make_shared<brelin::net::SaveToString>(&body));
  queue.queue_action(steady);
  ASSERT_TRUE(finished(steady));
  brelin::net::setSpeedFloor(usual);
  EXPECT_EQ(drip->status, NetRequest::TimedOut);
  EXPECT_EQ(drip->errorText, "the transfers were slower than 4096 bytes per second together over 600 ms");
  EXPECT_EQ(steady->status, NetRequest::Succeeded) << steady->errorText;
  EXPECT_EQ(body.size(), 800u * 14);
}

// The body of an error answer is not what a bounded request asked for: whatever its length,
// stated or not, the transfer ends as its status says, not as an answer too long.
TEST_F(FlowTest, AnErrorAnswerEndsAsItsStatusWhateverItsBody) {
  http.on("/stated", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content(std::string(5000, 'n'), "text/html");
  });
  http.on("/chunked", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_chunked_content_provider("text/html", [](std::size_t offset, httplib::DataSink& sink) {
      if (offset >= 100000) {
        sink.done();
      } else {
        const std::string page(1000, 'n');
        sink.write(page.data(), page.size());
      }
      return true;
    });
  });
  NetQueue queue;
  for (const char* path : {"/stated", "/chunked"}) {
    SCOPED_TRACE(path);
    auto r = std::make_shared<NetRequest>(http.url(path));
    r->maxBytes = 8;
    queue.queue_action(r);
    ASSERT_TRUE(finished(r));
    EXPECT_EQ(r->status, NetRequest::Failed);
    EXPECT_EQ(r->httpCode, 404);
    EXPECT_EQ(r->problem, TransferProblem::None);
    EXPECT_FALSE(r->overLimit);
    EXPECT_EQ(r->errorText, "");
  }
  EXPECT_EQ(log.messages("NetQueue: Action failed with HTTP status 404").size(), 2u);
  EXPECT_EQ(log.messages("bytes expected").size(), 0u);
}

TEST(RetryPolicy, WaitsGrowWithJitterAndFinalAnswersAreNotAskedAgain) {
  const RetryPolicy policy;  // 4 attempts, 500 ms first, 8 s at most, Retry-After up to 30 s
  const TransferOutcome busy{NetRequest::Failed, 503, TransferProblem::None, false, "h", std::nullopt};
  const TransferOutcome cut{NetRequest::Failed, 0, TransferProblem::ConnectionLost, false, "h", std::nullopt};
  const TransferOutcome damaged{NetRequest::Failed, 200, TransferProblem::None, false, "h", std::nullopt};
  const TransferOutcome missing{NetRequest::Failed, 404, TransferProblem::None, false, "h", std::nullopt};
  const TransferOutcome tooLong{NetRequest::Failed, 200, TransferProblem::None, true, "h", std::nullopt};
  auto after = [](TransferOutcome o, int seconds) {
    o.retryAfter = std::chrono::seconds(seconds);
    return o;
  };
  struct Row {
    const char* what;
    TransferOutcome last;
    int next;
    double random;
    std::optional<long long> waitMs;
  } rows[] = {
      {"the first retry, no jitter drawn", busy, 2, 0.0, 250},
      {"the first retry, all of it drawn", busy, 2, 0.999, 499},
      {"the second", cut, 3, 0.5, 750},
      {"the third", damaged, 4, 0.0, 1000},
      {"no fifth attempt", busy, 5, 0.5, std::nullopt},
      {"a missing copy is final", missing, 2, 0.5, std::nullopt},
      {"a 408 is not", {NetRequest::Failed, 408, TransferProblem::None, false, "h", {}}, 2, 0.0, 250},
      {"a 429 is not", {NetRequest::Failed, 429, TransferProblem::None, false, "h", {}}, 2, 0.0, 250},
      {"an answer over its bound is final", tooLong, 2, 0.5, std::nullopt},
      {"Retry-After longer than the back-off", after(busy, 7), 2, 0.5, 7000},
      {"Retry-After shorter than the back-off", after(busy, 0), 3, 0.0, 500},
      {"Retry-After at the bound", after(busy, 30), 2, 0.0, 30000},
      {"Retry-After past the bound: not asked again", after(busy, 31), 2, 0.0, std::nullopt},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    const auto wait = policy.delayBefore(r.next, r.last, r.random);
    ASSERT_EQ(wait.has_value(), r.waitMs.has_value());
    if (wait) {
      EXPECT_EQ(wait->count(), *r.waitMs);
    }
  }
  // The back-off stops growing at its largest delay.
  RetryPolicy many;
  many.attempts = 20;
  EXPECT_EQ(many.delayBefore(20, busy, 0.0)->count(), 4000);
  EXPECT_TRUE(RetryPolicy::damaged(damaged));
  EXPECT_FALSE(RetryPolicy::damaged(busy));
}

TEST(RetryPolicy, RetryAfterIsSecondsOrADate) {
  const auto now = std::chrono::system_clock::from_time_t(784111777);  // Sun, 06 Nov 1994 08:49:37 GMT
  EXPECT_EQ(brelin::net::retryAfterOf(" 7\r\n", now), std::chrono::seconds(7));
  EXPECT_EQ(brelin::net::retryAfterOf("Sun, 06 Nov 1994 08:50:37 GMT", now), std::chrono::seconds(60));
  EXPECT_EQ(brelin::net::retryAfterOf("Sun, 06 Nov 1994 08:40:37 GMT", now), std::chrono::seconds(0));
  EXPECT_EQ(brelin::net::retryAfterOf("soon", now), std::nullopt);
  EXPECT_EQ(brelin::net::retryAfterOf("99999999999999999999", now), std::chrono::seconds(999999999));
}

}  // namespace
