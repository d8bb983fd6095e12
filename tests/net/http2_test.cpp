// The queue against nginx over TLS: many transfers share one HTTP/2 connection where the
// server offers it, a server without HTTP/2 is spoken to in HTTP/1.1 on a few connections,
// and streams the server closes (an answer it drops, connections it ends after a number of
// requests) cost only the transfers they carried, which their handlers retry. A handle used
// again speaks whichever protocol its next server offers.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "http_fixture.h"
#include "log_capture.h"
#include "net/curl_wrap.h"
#include "net/net_queue.h"
#include "nginx_server.h"
#include "temp_dir.h"

namespace {

using brelin::net::NetQueue;
using brelin::net::NetRequest;
using testsupport::NginxServer;

constexpr int files = 120;

class Http2Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(brelin::net::initialize());
    testsupport::HttpFixture::trustCertificates();
  }
  Http2Test() {
    for (int i = 0; i < files; ++i)
      testsupport::writeFile(dir / ("f" + std::to_string(i)), "file " + std::to_string(i));
  }
  std::string server(bool http2, const std::string& extra = "") const {
    const auto& c = testsupport::TestCertificates::get();
    return std::string("listen 127.0.0.1:{port} ssl") + (http2 ? " http2" : "") + "; ssl_certificate " + c.certFile +
           "; ssl_certificate_key " + c.keyFile + "; root " + dir.str() + ";\n" + extra;
  }
  struct Fetched {
    std::vector<std::shared_ptr<NetRequest>> requests;
    std::vector<std::string> bodies;
  };
  // Queues every path at once on a queue with the content service's limits, and waits.
  Fetched fetchAll(const NginxServer& nginx, const std::vector<std::string>& paths) {
    Fetched f;
    f.bodies.resize(paths.size());
    {
      NetQueue queue("Test/1.0", NetQueue::contentLimits);
      for (std::size_t i = 0; i < paths.size(); ++i) {
        auto r = std::make_shared<NetRequest>(nginx.url(paths[i], true));
        r->setHandler(std::make_shared<brelin::net::SaveToString>(&f.bodies[i], 3));
        f.requests.push_back(r);
        queue.queue_action(r);
      }
      for (auto& r : f.requests)
        EXPECT_EQ(r->completion.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    }
    return f;
  }
  std::vector<std::string> allFiles() const {
    std::vector<std::string> paths;
    for (int i = 0; i < files; ++i) paths.push_back("/f" + std::to_string(i));
    return paths;
  }
  std::vector<NginxServer::Logged> logged(const NginxServer& nginx, std::size_t atLeast) const {
    for (int i = 0; i < 200 && nginx.requests().size() < atLeast; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return nginx.requests();
  }
  void expectAllFetched(const Fetched& f, int count) const {
    for (int i = 0; i < count; ++i) {
      EXPECT_EQ(f.requests[static_cast<std::size_t>(i)]->status, NetRequest::Succeeded) << i;
      EXPECT_EQ(f.bodies[static_cast<std::size_t>(i)], "file " + std::to_string(i));
    }
  }

  testsupport::LogCapture log;
  testsupport::TempDir dir;
};

TEST_F(Http2Test, ManyTransfersShareOneConnection) {
  NginxServer nginx(server(true));
  const Fetched f = fetchAll(nginx, allFiles());
  expectAllFetched(f, files);
  std::set<std::string> connections;
  for (const auto& r : logged(nginx, files)) {
    EXPECT_EQ(r.protocol, "HTTP/2.0");
    connections.insert(r.connection);
  }
  // nginx takes 128 streams at once on a connection: all of them fit on one.
  EXPECT_EQ(connections.size(), 1u);
}

TEST_F(Http2Test, AServerWithoutHttp2IsSpokenToInHttp11OnAFewConnections) {
  NginxServer nginx(server(false));
  const Fetched f = fetchAll(nginx, allFiles());
  expectAllFetched(f, files);
  std::set<std::string> connections;
  for (const auto& r : logged(nginx, files)) {
    EXPECT_EQ(r.protocol, "HTTP/1.1");
    connections.insert(r.connection);
  }
  EXPECT_GE(connections.size(), 1u);
  EXPECT_LE(connections.size(), static_cast<std::size_t>(NetQueue::contentLimits.connectionsPerHost));
}

TEST_F(Http2Test, StreamsTheServerClosesAreRetriedByTheirHandlers) {
  // Connections end after 7 requests each; some answers are dropped without a word (444).
  NginxServer nginx(server(true, "keepalive_requests 7; location /dropped/ { return 444; }"));
  std::vector<std::string> paths = allFiles();
  for (int i = 0; i < 5; ++i) paths.push_back("/dropped/" + std::to_string(i));
  const Fetched f = fetchAll(nginx, paths);
  expectAllFetched(f, files);
  for (std::size_t i = files; i < paths.size(); ++i) EXPECT_EQ(f.requests[i]->status, NetRequest::Failed) << paths[i];
  std::set<std::string> connections;
  for (const auto& r : logged(nginx, files)) connections.insert(r.connection);
  EXPECT_GE(connections.size(), static_cast<std::size_t>(files / 7));
}

TEST_F(Http2Test, HandlesUsedAgainSpeakEachServersProtocol) {
  NginxServer h2(server(true));
  NginxServer h1(server(false));
  // One transfer at a time, alternating between the servers: every handle that spoke HTTP/2
  // speaks HTTP/1.1 next, and back.
  NetQueue queue("Test/1.0", NetQueue::Limits{1, 0});
  constexpr int each = 6;
  for (int i = 0; i < 2 * each; ++i) {
    const NginxServer& nginx = i % 2 == 0 ? h2 : h1;
    std::string body;
    auto r = std::make_shared<NetRequest>(nginx.url("/f" + std::to_string(i), true));
    r->setHandler(std::make_shared<brelin::net::SaveToString>(&body));
    queue.queue_action(r);
    ASSERT_EQ(r->completion.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(r->status, NetRequest::Succeeded) << i << ": " << r->errorText;
    EXPECT_EQ(body, "file " + std::to_string(i));
  }
  for (const auto& r : logged(h2, each)) EXPECT_EQ(r.protocol, "HTTP/2.0");
  for (const auto& r : logged(h1, each)) EXPECT_EQ(r.protocol, "HTTP/1.1");
  EXPECT_EQ(logged(h2, each).size(), static_cast<std::size_t>(each));
  EXPECT_EQ(logged(h1, each).size(), static_cast<std::size_t>(each));
}

}  // namespace
