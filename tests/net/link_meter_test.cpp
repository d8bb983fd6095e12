// The link meter takes the fastest answer long enough to tell a rate, and the shortest wait
// for a first byte: real answers from a server on loopback, one large and one small.
#include <gtest/gtest.h>
#include <httplib.h>

#include "http_fixture.h"
#include "net/curl_wrap.h"
#include "net/net_queue.h"

namespace {

TEST(LinkMeter, KeepsTheFastestLongAnswerAndTheShortestFirstByte) {
  brelin::net::LinkMeter meter;
  meter.answered(1000, 0.2, 0.001);  // too short to tell a rate
  EXPECT_EQ(meter.estimate().bytesPerSecond, 0);
  EXPECT_DOUBLE_EQ(meter.estimate().firstByteSeconds, 0.2);
  meter.answered(10'000'000, 0.05, 1.0);
  meter.answered(10'000'000, 0.1, 2.0);  // slowed by its reader: counts for less
  EXPECT_DOUBLE_EQ(meter.estimate().bytesPerSecond, 10e6);
  EXPECT_DOUBLE_EQ(meter.estimate().firstByteSeconds, 0.05);
}

TEST(LinkMeter, TheQueueMeasuresItsAnswers) {
  ASSERT_TRUE(brelin::net::initialize());
  testsupport::HttpFixture http;
  const std::string large(4u << 20, 'x');
  http.on("/large",
          [&](const httplib::Request&, httplib::Response& res) { res.set_content(large, "application/octet-stream"); });
  http.on("/small", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  brelin::net::NetQueue queue;
  EXPECT_EQ(queue.link().firstByteSeconds, 0);
  ASSERT_TRUE(brelin::net::runRequest(queue, std::make_shared<brelin::net::NetRequest>(http.url("/small"))));
  EXPECT_GT(queue.link().firstByteSeconds, 0);
  EXPECT_EQ(queue.link().bytesPerSecond, 0);
  ASSERT_TRUE(brelin::net::runRequest(queue, std::make_shared<brelin::net::NetRequest>(http.url("/large"))));
  // Loopback carries far more than a line; a rate in the wrong unit would be off by 10^6.
  EXPECT_GT(queue.link().bytesPerSecond, 10e6);
  EXPECT_LT(queue.link().firstByteSeconds, 1.0);
}

}  // namespace
