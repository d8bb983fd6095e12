// Web addresses read by libcurl's own URL parser (its URL API), so that what a program
// checks, stores or prints of an address is what the transfers will contact. Pure; any
// thread.
#pragma once

#include <optional>
#include <string>

namespace brelin::net {

struct UrlParts {
  std::string scheme;        // in small letters
  std::string host;          // as written; an IPv6 address keeps its brackets
  std::string port;          // empty when the address gives none
  std::string path;          // "/" at least; "." and ".." segments are kept as written
  bool credentials = false;  // a user name or password is given, even an empty one
  bool query = false;
  bool fragment = false;
};

// The parts of `text`, or empty with `why` giving libcurl's reason for refusing it.
std::optional<UrlParts> splitUrl(const std::string& text, std::string& why);

}  // namespace brelin::net
