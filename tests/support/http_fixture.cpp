/*
 * Runs loopback servers that answer, stall or stay silent. HttpFixture passes requests from the
 * library's worker threads to dispatch(), which picks a route and records the request under
 * mutex_, wakes waitForRequests() and then runs the handler outside the lock. For HTTPS it takes
 * its key and certificate from TestCertificates, which makes them with the openssl tool on first
 * use. SilentServer accepts connections on a thread and holds them open, while SilentNameServer
 * has no thread and leaves questions queued in the kernel.
 */
#include "http_fixture.h"

#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

namespace testsupport {

// Names are compared with case, so they must be spelled as they arrived. A missing header reads as
// an empty string; hasHeader() tells it from an empty value.
std::string ReceivedRequest::header(const std::string& name) const {
  const auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

bool ReceivedRequest::hasHeader(const std::string& name) const { return headers.count(name) != 0; }

namespace {

// Runs a command with its messages silenced; `output` receives what it prints.
void run(const std::string& command, const std::string& output = "/dev/null") {
  if (std::system((command + " 2>/dev/null >" + output).c_str()) != 0) throw std::runtime_error("failed: " + command);
}

std::string slurp(const std::string& file) {
  std::ifstream in(file);
  std::ostringstream out;
  out << in.rdbuf();
  // The tool ends its Base64 text with a newline, which has to go before the pin can equal a
  // computed one.
  std::string s = out.str();
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace

const TestCertificates& TestCertificates::get() {
  // The static runs this once, at the first call, even with several threads; if a command throws,
  // the next call starts over. The folder is removed when the program exits.
  static const TestCertificates certificates = [] {
    TestCertificates c;
    char pattern[] = "/tmp/blockvale-certs-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    c.folder = pattern;
    c.caFile = c.folder + "/ca.pem";
    c.certFile = c.folder + "/server.pem";
    c.keyFile = c.folder + "/server.key";
    const std::string f = c.folder;
    // -nodes leaves the private key unencrypted, so nothing stops to ask for a passphrase.
    run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=blockvale-test-ca -keyout " + f + "/ca.key -out " +
        c.caFile);
    run("openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 -keyout " + c.keyFile + " -out " + f + "/server.csr");
    {
      // Clients check the address they connected to against subjectAltName, so the URLs from url()
      // need the IP entry.
      std::ofstream ext(f + "/ext.cnf");
      ext << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
    }
    run("openssl x509 -req -days 2 -in " + f + "/server.csr -CA " + c.caFile + " -CAkey " + f +
        "/ca.key -CAcreateserial -extfile " + f + "/ext.cnf -out " + c.certFile);
    // The pin covers the public key in DER form, not the certificate: its 32-byte SHA-256 becomes
    // 44 Base64 characters.
    run("openssl x509 -in " + c.certFile +
            " -pubkey -noout | openssl pkey -pubin -outform der | "
            "openssl dgst -sha256 -binary | openssl enc -base64",
        f + "/pin.txt");
    c.publicKeyPin = slurp(f + "/pin.txt");
    return c;
  }();
  return certificates;
}

TestCertificates::~TestCertificates() {
  // The overload with an error code keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  if (!folder.empty()) std::filesystem::remove_all(folder, ignored);
}

HttpFixture::Handler HttpFixture::paced(std::size_t bytesPerTick, std::size_t total) {
  return [=](const httplib::Request&, httplib::Response& res) {
    // The library calls this again with the offset reached so far. With 1000 bytes a tick and a
    // total of 3000, offsets 0, 1000 and 2000 each send a piece and offset 3000 ends the answer,
    // after about 300 ms.
    res.set_chunked_content_provider("application/octet-stream", [=](std::size_t offset, httplib::DataSink& sink) {
      if (offset >= total) {
        sink.done();
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const std::string piece(bytesPerTick, 's');
      return sink.write(piece.data(), piece.size());
    });
  };
}

void HttpFixture::trustCertificates() { ::setenv("CURL_CA_BUNDLE", TestCertificates::get().caFile.c_str(), 1); }

HttpFixture::HttpFixture(bool https) : https_(https) {
  if (https) {
    const auto& c = TestCertificates::get();
    server_ = std::make_unique<httplib::SSLServer>(c.certFile.c_str(), c.keyFile.c_str());
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  // A slow handler such as paced() occupies its worker until the answer is out, so the pool size
  // bounds how many can run side by side.
  server_->new_task_queue = [] { return new httplib::ThreadPool(16); };
  // Headers and body go out in separate writes; without this each answer waits for the
  // peer's delayed acknowledgement.
  server_->set_tcp_nodelay(true);
  // The server's own handler table is set once, before its threads start: later
  // registrations go to routes_, which dispatch() reads under the lock.
  const auto dispatching = [this](const httplib::Request& req, httplib::Response& res) { dispatch(req, res); };
  server_->Get(".*", dispatching);
  server_->Post(".*", dispatching);
  server_->Put(".*", dispatching);
  server_->Delete(".*", dispatching);
  // Binding comes before the thread starts, so the port the system chose is known and a failure
  // can still throw from the constructor.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind the fixture server");
  // The wait below lets a test connect as soon as the constructor returns, and means stop() meets
  // a server that is already running.
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

HttpFixture::~HttpFixture() {
  // stop() makes listen_after_bind() return, without which the join would never end.
  server_->stop();
  thread_.join();
}

void HttpFixture::on(const std::string& pattern, Handler handler) {
  std::lock_guard lock(mutex_);
  routes_.push_back({std::regex(pattern), std::move(handler)});
}

void HttpFixture::dispatch(const httplib::Request& req, httplib::Response& res) {
  // The first route whose pattern matches the whole path answers, as the server's own table
  // would; the request is recorded when its handler starts, with the whole body read.
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    for (const Route& route : routes_) {
      if (std::regex_match(req.path, route.pattern)) {
        // The handler is copied so that it can run after the lock is released: it may be slow or
        // call on() itself, and a push_back may move the routes.
        handler = route.handler;
        break;
      }
    }
    // An unmatched request leaves before the recording, so waitForRequests() does not count it.
    if (!handler) {
      res.status = 404;
      return;
    }
    ReceivedRequest r{req.method, req.path, {}, req.body};
    for (const auto& [k, v] : req.headers) r.headers.emplace(k, v);
    received_.push_back(std::move(r));
  }
  arrived_.notify_all();
  handler(req, res);
}

std::string HttpFixture::url(const std::string& path) const {
  return std::string(https_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<ReceivedRequest> HttpFixture::received() const {
  std::lock_guard lock(mutex_);
  return received_;
}

bool HttpFixture::waitForRequests(std::size_t count) const {
  std::unique_lock lock(mutex_);
  // The condition is tested before sleeping, so requests that came earlier count and a missed
  // wake-up does no harm.
  return arrived_.wait_for(lock, std::chrono::seconds(20), [&] { return received_.size() >= count; });
}

SilentServer::SilentServer() {
  socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The port stays 0, which lets the system pick a free one; getsockname then writes it into
  // address.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (socket_ < 0 || ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(socket_, 64) != 0 || ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("cannot listen for the silent server");
  }
  port_ = ntohs(address.sin_port);
  thread_ = std::thread([this] {
    while (!stopping_.load()) {
      pollfd waiting{socket_, POLLIN, 0};
      // The 50 ms limit lets the loop look at stopping_ regularly; a blocking accept could hold up
      // the destructor's join.
      if (::poll(&waiting, 1, 50) <= 0 || (waiting.revents & POLLIN) == 0) continue;
      const int connection = ::accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) continue;
      std::lock_guard lock(mutex_);
      // Keeping the descriptor open matters: closing it would show the client an end instead of a
      // hang.
      connections_.push_back(connection);
    }
  });
}

SilentServer::~SilentServer() {
  stopping_.store(true);
  // The thread must be gone before its socket is closed; after that connections_ needs no lock
  // either.
  thread_.join();
  ::close(socket_);
  for (const int c : connections_) ::close(c);
}

int SilentServer::accepted() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(connections_.size());
}

SilentNameServer::SilentNameServer() {
  std::random_device random;
  for (int attempt = 0; attempt < 50 && address_.empty(); ++attempt) {
    const unsigned host = 0x7f000000u | (random() & 0xffffffu);
    if ((host & 0xff) == 0 || (host & 0xff) == 0xff || host == 0x7f000001u) continue;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(53);
    at.sin_addr.s_addr = htonl(host);
    const int udp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int tcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // UDP and TCP must both get the same address. If either fails, both sockets are closed below
    // and another address is tried.
    if (udp >= 0 && tcp >= 0 && ::bind(udp, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
        ::bind(tcp, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 && ::listen(tcp, 64) == 0) {
      udp_ = udp;
      tcp_ = tcp;
      address_ = std::to_string(host >> 24) + "." + std::to_string(host >> 16 & 0xff) + "." +
                 std::to_string(host >> 8 & 0xff) + "." + std::to_string(host & 0xff);
      break;
    }
    if (udp >= 0) ::close(udp);
    if (tcp >= 0) ::close(tcp);
  }
  if (address_.empty()) throw std::runtime_error("cannot listen for the silent name server");
}

SilentNameServer::~SilentNameServer() {
  ::close(udp_);
  ::close(tcp_);
}

bool SilentNameServer::asked() const {
  int pending = 0;
  // FIONREAD reports the size of the next waiting datagram without taking it. Nothing reads the
  // socket, so the answer stays true after the first question.
  return ::ioctl(udp_, FIONREAD, &pending) == 0 && pending > 0;
}

}  // namespace testsupport
