/*
 * Turns the text of a web address into an origin and path segments, and compares such addresses.
 * parseWebUrl cuts the text into scheme, authority and path, refuses at the first part that breaks
 * a rule, and builds the result only from checked pieces. The other two functions work on its
 * segments as plain text: nothing is percent-decoded and dot segments are not resolved.
 */
#include "urls.h"

#include <cctype>

#include "util/strings.h"

namespace publisher {
namespace {

bool isHostCharacter(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '.' || c == '_' || c == '~';
}

// Bytes from 0x80 up pass, so a path may hold unescaped UTF-8.
bool isPathCharacter(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte > 0x20 && byte != 0x7F && c != '?' && c != '#' && c != '\\' && c != '"' && c != '<' && c != '>';
}

}  // namespace

std::optional<WebUrl> parseWebUrl(std::string_view text, std::string& why) {
  const std::size_t colon = text.find("://");
  if (colon == std::string_view::npos) {
    why = "is not an http or https URL";
    return std::nullopt;
  }
  const std::string scheme = util::toLower(text.substr(0, colon));
  if (scheme != "http" && scheme != "https") {
    why = "must be an http or https URL";
    return std::nullopt;
  }
  const std::string_view rest = text.substr(colon + 3);
  const std::size_t slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);

  // Only the authority is searched, so an '@' in the path is allowed.
  if (authority.find('@') != std::string_view::npos) {
    why = "must not hold a user name or password";
    return std::nullopt;
  }
  std::string_view host = authority;
  std::string_view port;
  bool hasPort = false;
  // Brackets are handled first because the colons inside them must not be taken for the one before
  // a port.
  if (!host.empty() && host.front() == '[') {  // [IPv6]
    const std::size_t close = host.find(']');
    bool ok = close != std::string_view::npos && close > 1;
    for (std::size_t i = 1; ok && i < close; ++i) {
      ok = std::isxdigit(static_cast<unsigned char>(host[i])) != 0 || host[i] == ':' || host[i] == '.';
    }
    const std::string_view after = ok ? host.substr(close + 1) : std::string_view();
    if (!ok || (!after.empty() && after.front() != ':')) {
      why = "has a malformed IPv6 address";
      return std::nullopt;
    }
    hasPort = !after.empty();
    if (hasPort) port = after.substr(1);
    host = host.substr(0, close + 1);
  } else if (const std::size_t portColon = host.rfind(':'); portColon != std::string_view::npos) {
    // The last colon splits: "a:b:80" gives the host "a:b", which the character check below
    // refuses.
    hasPort = true;
    port = host.substr(portColon + 1);
    host = host.substr(0, portColon);
  }
  if (host.empty()) {
    why = "has no host";
    return std::nullopt;
  }
  if (host.front() != '[') {
    for (const char c : host) {
      if (!isHostCharacter(c)) {
        why = "has a malformed host";
        return std::nullopt;
      }
    }
  }
  if (hasPort) {
    unsigned long number = 0;
    for (const char c : port) {
      // At most five digits are read, so the sum cannot overflow.
      if (std::isdigit(static_cast<unsigned char>(c)) == 0 || number > 65535 || port.size() > 5) {
        why = "has a malformed port";
        return std::nullopt;
      }
      number = number * 10 + static_cast<unsigned long>(c - '0');
    }
    // An empty port, as in "h:", skips the loop and is refused here as 0.
    if (number == 0 || number > 65535) {
      why = "has a malformed port";
      return std::nullopt;
    }
  }
  WebUrl url;
  url.origin = scheme + "://" + util::toLower(host) + (port.empty() ? "" : ":" + std::string(port));
  for (const char c : path) {
    if (!isPathCharacter(c)) {
      why = c == '?' || c == '#' ? "must not have a query or fragment" : "has a space or control character in its path";
      return std::nullopt;
    }
  }
  std::string_view trimmed = path;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  url.path = std::string(trimmed);
  // Starts after the leading slash. An inner double slash leaves an empty segment: "/a//b" gives
  // "a", "", "b".
  std::size_t start = 1;
  while (start <= url.path.size() && !url.path.empty()) {
    const std::size_t end = url.path.find('/', start);
    url.segments.emplace_back(url.path.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return url;
}

std::optional<std::string> below(const WebUrl& base, const WebUrl& url) {
  // `url` needs at least one segment more than `base`, so an address is not below itself.
  // Comparing whole segments keeps "/ab/x" from counting as below "/a".
  if (base.origin != url.origin || url.segments.size() <= base.segments.size()) return std::nullopt;
  for (std::size_t i = 0; i < base.segments.size(); ++i) {
    if (base.segments[i] != url.segments[i]) return std::nullopt;
  }
  std::string rest;
  for (std::size_t i = base.segments.size(); i < url.segments.size(); ++i) {
    rest += (rest.empty() ? "" : "/") + url.segments[i];
  }
  return rest;
}

bool isPlainRelativePath(const std::vector<std::string>& segments) {
  if (segments.empty()) return false;
  for (const std::string& s : segments) {
    if (s.empty() || s == "." || s == "..") return false;
  }
  return true;
}

}  // namespace publisher
