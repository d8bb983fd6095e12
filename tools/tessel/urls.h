// The web addresses the publisher accepts and writes: http or https, a host, an optional
// port, a path; no user name or password (they would be published in every manifest), no
// query or fragment (the publisher appends paths to its base address). Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace publisher {

struct WebUrl {
  std::string origin;  // "https://cdn.example.com:8443", the scheme and host in small letters
  std::string path;    // "" or "/..." without a trailing slash
  std::vector<std::string> segments;  // the path's parts between slashes
};

// The parsed address, or empty with `why` saying what is wrong with it.
std::optional<WebUrl> parseWebUrl(std::string_view text, std::string& why);

// The part of `url` below `base` ("manifests/x.json" for base "https://h/a" and url
// "https://h/a/manifests/x.json"), or empty when `url` is not below it.
std::optional<std::string> below(const WebUrl& base, const WebUrl& url);

// A path that names a file inside a folder: segments that are not empty, ".", or "..".
bool isPlainRelativePath(const std::vector<std::string>& segments);

}  // namespace publisher
