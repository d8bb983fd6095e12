// The system's proxy configuration. Linux desktops have no single place for it, so the
// process-wide instance stays empty and libcurl's own proxy variables apply.
#pragma once

#include <string>

struct ProxyConfig {};

class ProxyInformation {
 public:
  std::string autoConfigUrl;
  std::string manualProxy;
  std::string bypassList;
  std::string host;
  std::string port;
  bool unused = false;

  static ProxyInformation instance;

 private:
  void _fetchProxyAutoConfigURL(ProxyConfig&) {}
  void _fetchManualProxy(ProxyConfig&) {}
  void _fetchProxyBypassList(ProxyConfig&) {}
};
