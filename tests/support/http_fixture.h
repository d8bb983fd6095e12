// Real HTTP and HTTPS servers on 127.0.0.1 for the network tests, built on cpp-httplib.
// The HTTPS server uses a throw-away CA and server certificate made with the openssl tool;
// trustCertificates() points CURL_CA_BUNDLE at the CA. Every request that reaches a handler
// registered with on() is recorded.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace testsupport {

struct ReceivedRequest {
  std::string method;
  std::string path;
  std::multimap<std::string, std::string> headers;
  std::string body;

  std::string header(const std::string& name) const;
  bool hasHeader(const std::string& name) const;
};

// Certificates for the HTTPS fixture, made once per test program.
struct TestCertificates {
  std::string folder;
  std::string caFile;
  std::string certFile;
  std::string keyFile;
  std::string publicKeyPin;  // Base64 SHA-256 of the server's public key

  static const TestCertificates& get();
  ~TestCertificates();  // removes the folder
};

class HttpFixture {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  explicit HttpFixture(bool https = false);
  ~HttpFixture();
  HttpFixture(const HttpFixture&) = delete;
  HttpFixture& operator=(const HttpFixture&) = delete;

  // Registers a handler for GET, POST, PUT and DELETE of a path pattern (a regular
  // expression the whole path must match); the first registered match answers. Handlers may
  // be added while the server runs.
  void on(const std::string& pattern, Handler handler);
  std::string url(const std::string& path) const;
  int port() const { return port_; }

  std::vector<ReceivedRequest> received() const;
  // Waits until `count` requests have arrived (at most 20 s); false if they did not.
  bool waitForRequests(std::size_t count) const;

  // Makes CURL_CA_BUNDLE name the test CA for the rest of the program.
  static void trustCertificates();
  // An answer of `total` bytes sent `bytesPerTick` at a time, every 100 ms: a line of a known
  // speed.
  static Handler paced(std::size_t bytesPerTick, std::size_t total);

 private:
  struct Route {
    std::regex pattern;
    Handler handler;
  };
  void dispatch(const httplib::Request& req, httplib::Response& res);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  bool https_;
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<ReceivedRequest> received_;
  std::vector<Route> routes_;
};

// A server on 127.0.0.1 that accepts connections and never answers them (nor closes them
// until it goes away): a service that hangs.
class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;

  int port() const { return port_; }
  int accepted() const;

 private:
  int socket_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<int> connections_;
};

// A name server on a loopback address of its own (127.x.y.z, port 53; binding it needs root)
// that takes every question, over UDP and TCP, and never answers.
class SilentNameServer {
 public:
  SilentNameServer();
  ~SilentNameServer();
  SilentNameServer(const SilentNameServer&) = delete;
  SilentNameServer& operator=(const SilentNameServer&) = delete;

  const std::string& address() const { return address_; }
  // Whether a question has come (over UDP) since it was made.
  bool asked() const;

 private:
  int udp_ = -1;
  int tcp_ = -1;
  std::string address_;
};

}  // namespace testsupport
