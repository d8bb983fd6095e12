#include "net/request.h"

#include <gtest/gtest.h>

#include "net/curl_wrap.h"
#include "net/transfer.h"

namespace {

using brelin::net::NetRequest;

TEST(NetRequest, HostFromTheUrl) {
  struct Row {
    const char* url;
    const char* host;
  };
  for (const Row& r : {
           Row{"https://user:secret@cdn.example.com:8443/a/b?c=d", "cdn.example.com"},
           Row{"https://player@cdn.example.com:8443/a/b", "cdn.example.com"},
           Row{"http://cdn.example.com/x", "cdn.example.com"},
           Row{"https://cdn.example.com", "cdn.example.com"},
           Row{"https://cdn.example.com?q#f", "cdn.example.com"},
           Row{"HTTPS://Cdn.Example.com/x", "Cdn.Example.com"},
           Row{"http://127.0.0.1:8080/x", "127.0.0.1"},
           Row{"http://[::1]:8080/x", "[::1]"},
           Row{"https://[2001:db8::7]/x", "[2001:db8::7]"},
           Row{"http://[fe80::1%25eth0]/x", "[fe80::1]"},
           Row{"https:///x", "x"},  // libcurl reads a third slash as nothing, and contacts x
           // No host where libcurl would not make the transfer, or not over HTTP.
           Row{"https://a@b@host/x", ""},
           Row{"https://[::1/x", ""},
           Row{"https://host:99999/x", ""},
           Row{"https://ho st/x", ""},
           Row{"ftp://cdn.example.com/x", ""},
           Row{"cdn.example.com/x", ""},
           Row{"https://", ""},
           Row{"https://host/with\nnewline", ""},
       }) {
    EXPECT_EQ(NetRequest(r.url).getHost(), r.host) << r.url;
  }
  // A very long URL must not exhaust the stack.
  EXPECT_EQ(NetRequest("https://h/" + std::string(5'000'000, 'a')).getHost(), "h");
}

TEST(NetRequest, DefaultsAndDescription) {
  NetRequest r("https://cdn.example.com/secret/path");
  EXPECT_EQ(r.method, NetRequest::Get);
  EXPECT_EQ(r.status, NetRequest::Pending);
  EXPECT_EQ(r.httpCode, -100);
  EXPECT_EQ(r.timeoutMs, 0);
  EXPECT_EQ(r.getDescription(), "https://cdn.example.com/secret/path");
  r.logHostOnly = true;
  EXPECT_EQ(r.getDescription(), "cdn.example.com");
}

TEST(NetRequest, DebugStringSkipsHeadersWithAnEmptyPart) {
  NetRequest r("https://x/");
  r.setContentType("application/json");
  r.setContentType("text/plain");
  r.headers["X-Empty"] = "";
  r.headers[""] = "value";
  r.body = "{}";
  EXPECT_EQ(r.debugGetRequestString(), "Content-Type:text/plain\n\n{}");
}

TEST(Handlers, Verdicts) {
  NetRequest r("https://x/");
  brelin::net::NetHandler plain;
  r.status = NetRequest::Succeeded;
  EXPECT_EQ(plain.finish(&r), 0);
  r.status = NetRequest::Failed;
  EXPECT_EQ(plain.finish(&r), 1);
  EXPECT_FALSE(plain.write(&r, "abc", 3));

  std::string body = "stale";
  brelin::net::SaveToString save(&body, 2);
  EXPECT_EQ(save.finish(&r), 2);  // failed, retries left: cleared for the next attempt
  EXPECT_EQ(body, "");
  EXPECT_EQ(save.finish(&r), 2);
  EXPECT_EQ(save.finish(&r), 1);  // out of retries
  EXPECT_EQ(save.attempts, 2);
  save.write(&r, "ab", 2);
  save.write(&r, "c", 1);
  EXPECT_EQ(body, "abc");
  r.status = NetRequest::Succeeded;
  EXPECT_EQ(save.finish(&r), 0);
}

TEST(Callbacks, ResponseHeadersKeepTheirSpaceAndLineEnd) {
  brelin::net::NetRequestInternal record{std::make_shared<NetRequest>("https://x/")};
  std::string line = "Retry-After: 7\r\n";
  EXPECT_EQ(brelin::net::callbacks::header(line.data(), 1, line.size(), &record), line.size());
  EXPECT_EQ(record.request->responseHeaders.at("Retry-After"), " 7\r\n");
  std::string status = "HTTP/1.1 200 OK\r\n";
  brelin::net::callbacks::header(status.data(), 1, status.size(), &record);
  EXPECT_EQ(record.request->responseHeaders.size(), 1u);
  EXPECT_EQ(brelin::net::callbacks::header(nullptr, 1, 3, &record), 0u);
}

TEST(Callbacks, ReadAndSeekStayInsideTheBody) {
  brelin::net::NetRequestInternal record{std::make_shared<NetRequest>("https://x/")};
  record.request->body = "0123456789";
  char buffer[4];
  EXPECT_EQ(brelin::net::callbacks::read(buffer, 1, 4, &record), 4u);
  EXPECT_EQ(std::string(buffer, 4), "0123");
  EXPECT_EQ(brelin::net::callbacks::seek(&record, -2, SEEK_END), CURL_SEEKFUNC_OK);
  EXPECT_EQ(brelin::net::callbacks::read(buffer, 1, 4, &record), 2u);
  EXPECT_EQ(std::string(buffer, 2), "89");
  EXPECT_EQ(brelin::net::callbacks::read(buffer, 1, 4, &record), 0u);
  EXPECT_EQ(brelin::net::callbacks::seek(&record, 3, SEEK_SET), CURL_SEEKFUNC_OK);
  EXPECT_EQ(brelin::net::callbacks::seek(&record, 2, SEEK_CUR), CURL_SEEKFUNC_OK);
  EXPECT_EQ(record.readPosition, 5);
  EXPECT_EQ(brelin::net::callbacks::seek(&record, 11, SEEK_SET), CURL_SEEKFUNC_FAIL);
  EXPECT_EQ(brelin::net::callbacks::seek(&record, -1, SEEK_SET), CURL_SEEKFUNC_FAIL);
  EXPECT_EQ(brelin::net::callbacks::seek(&record, 0, 7), CURL_SEEKFUNC_FAIL);
  EXPECT_EQ(record.readPosition, 5);
}

TEST(Callbacks, AbortAndProgressSums) {
  struct Recorder : brelin::net::NetHandler {
    long long now = -1, total = -1;
    void progress(NetRequest*, long long n, long long t) override {
      now = n;
      total = t;
    }
  };
  auto handler = std::make_shared<Recorder>();
  brelin::net::NetRequestInternal record{std::make_shared<NetRequest>("https://x/")};
  record.request->setHandler(handler);
  EXPECT_EQ(brelin::net::callbacks::transferInfo(&record, 100, 40, 10, 5), 0);
  EXPECT_EQ(handler->now, 45);
  EXPECT_EQ(handler->total, 110);
  record.request->abortRequested = 1;
  EXPECT_EQ(brelin::net::callbacks::transferInfo(&record, 100, 50, 0, 0), 1);
}

// Each test runs in its own process, so here libcurl has not been initialised yet.
TEST(CurlWrap, BeforeInitialisationEveryCallFails) {
  ASSERT_FALSE(CurlWrap::initialized());
  EXPECT_EQ(CurlWrap::multi_init(), nullptr);
  EXPECT_EQ(CurlWrap::easy_init(), nullptr);
  EXPECT_EQ(CurlWrap::slist_append(nullptr, "x"), nullptr);
  int running = 7;
  EXPECT_NE(CurlWrap::multi_perform(nullptr, &running), CURLM_OK);
  EXPECT_EQ(running, 0);
  int fds = 7;
  EXPECT_NE(CurlWrap::multi_wait(nullptr, 0, &fds), CURLM_OK);
  EXPECT_EQ(fds, -1);
  int left = 7;
  EXPECT_EQ(CurlWrap::multi_info_read(nullptr, &left), nullptr);
  EXPECT_EQ(left, 0);
  EXPECT_EQ(CurlWrap::easy_setopt(nullptr, CURLOPT_URL, "x"), CURLE_FAILED_INIT);
  EXPECT_EQ(CurlWrap::easy_perform(nullptr), CURLE_FAILED_INIT);
  EXPECT_EQ(static_cast<int>(CURLM_BAD_HANDLE), 1);
  EXPECT_EQ(static_cast<int>(CURLE_FAILED_INIT), 2);

  EXPECT_TRUE(brelin::net::initialize());
  EXPECT_TRUE(brelin::net::initialize());
  EXPECT_TRUE(CurlWrap::initialized());
  CURL* easy = CurlWrap::easy_init();
  EXPECT_NE(easy, nullptr);
  CurlWrap::easy_cleanup(easy);
}

}  // namespace
