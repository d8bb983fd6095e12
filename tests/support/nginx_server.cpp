/*
 * Runs a private nginx for the life of an object. The constructor makes a temporary folder, writes
 * a configuration there around the caller's server block and starts the program; folder_ and port_
 * then tie the other methods to that instance. The access log in the folder is what requests()
 * reads back, and the destructor stops the server before it deletes the folder.
 */
#include "nginx_server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace testsupport {
namespace {

constexpr const char* nginxProgram = "/usr/sbin/nginx";

// Binding to port 0 makes the kernel pick an unused port, which getsockname reads back. The socket
// is closed again, so the port is free but not reserved; 0 comes back when a call fails.
int freePort() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  int port = 0;
  if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(s);
  return port;
}

std::string replaced(std::string text, const std::string& mark, const std::string& value) {
  // The search goes on after the inserted value, so a value holding the mark would not be replaced
  // again.
  for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size())) {
    text.replace(at, mark.size(), value);
  }
  return text;
}

}  // namespace

bool NginxServer::available() { return ::access(nginxProgram, X_OK) == 0; }

NginxServer::NginxServer(const std::string& serverBlock) {
  char pattern[] = "/tmp/blockvale-nginx-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  folder_ = pattern;
  // Another test may take the port between the choice and nginx's bind: then try another.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = freePort();
    {
      // The inner block ends the stream's life, so the file is complete before nginx reads it.
      std::ofstream conf(folder_ + "/nginx.conf");
      // Started by root, nginx would hand its workers to "nobody", who may not read the tree.
      if (::geteuid() == 0) conf << "user root;\n";
      conf << "worker_processes 1;\npid " << folder_ << "/nginx.pid;\nerror_log " << folder_ << "/error.log;\n"
           << "events { worker_connections 1024; }\nhttp {\n"
           << "  log_format fixture '$request_uri $status $server_protocol $remote_port $http_range';\n"
           << "  access_log " << folder_ << "/access.log fixture;\n"
           << "  client_body_temp_path " << folder_ << "/body;\n  proxy_temp_path " << folder_ << "/proxy;\n"
           << "  fastcgi_temp_path " << folder_ << "/fastcgi;\n  uwsgi_temp_path " << folder_ << "/uwsgi;\n"
           << "  scgi_temp_path " << folder_ << "/scgi;\n"
           << "  server {\n"
           << replaced(serverBlock, "{port}", std::to_string(port_)) << "\n  }\n}\n";
    }
    const std::string command = std::string(nginxProgram) + " -c " + folder_ + "/nginx.conf -e " + folder_ +
                                "/error.log 2>>" + folder_ + "/start.log";
    if (std::system(command.c_str()) == 0) return;
  }
  // The destructor does not run when a constructor throws, so the folder stays and the log named
  // here can be read.
  throw std::runtime_error("nginx did not start; see " + folder_ + "/start.log");
}

NginxServer::~NginxServer() {
  const std::string pidFile = folder_ + "/nginx.pid";
  const std::string command =
      std::string(nginxProgram) + " -c " + folder_ + "/nginx.conf -e " + folder_ + "/error.log -s stop 2>/dev/null";
  if (std::system(command.c_str()) == 0) {
    // The stop command only signals the server, which removes its pid file as it exits. The wait
    // is at most 500 times 10 ms, or 5 seconds.
    for (int i = 0; i < 500 && ::access(pidFile.c_str(), F_OK) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

std::string NginxServer::url(const std::string& path, bool https) const {
  return std::string(https ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<NginxServer::Logged> NginxServer::requests() const {
  std::vector<Logged> out;
  std::ifstream log(folder_ + "/access.log");
  std::string line;
  while (std::getline(log, line)) {
    std::istringstream fields(line);
    Logged l;
    fields >> l.uri >> l.status >> l.protocol >> l.connection;
    // Takes the rest of the line, since a Range such as "bytes=0-1, 4-5" holds a space.
    std::getline(fields >> std::ws, l.range);
    out.push_back(l);
  }
  return out;
}

}  // namespace testsupport
