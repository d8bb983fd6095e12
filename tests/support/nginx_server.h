// nginx on loopback, for tests that need a real web server (HTTP/2, Range, a server that
// ignores Range or closes connections). The caller gives the inside of one server block, in
// which "{port}" stands for the port chosen; logs and the configuration stay in a folder of
// the fixture's own. Requests are logged one a line: URI, status, protocol, the client's
// port (which tells its connection) and the Range asked for ("-" when none).
#pragma once

#include <string>
#include <vector>

namespace testsupport {

class NginxServer {
 public:
  // Throws when nginx cannot be started.
  explicit NginxServer(const std::string& serverBlock);
  ~NginxServer();
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  static bool available();
  int port() const { return port_; }
  std::string url(const std::string& path, bool https) const;

  struct Logged {
    std::string uri;
    int status = 0;
    std::string protocol;
    std::string connection;  // the client's port
    std::string range;
  };
  std::vector<Logged> requests() const;

 private:
  std::string folder_;
  int port_ = 0;
};

}  // namespace testsupport
