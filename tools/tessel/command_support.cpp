/*
 * Turns what the user typed into checked values for the tree commands: web URLs cut into path
 * segments, the product manifest's URL with its place in the tree, and the tree folder. The
 * functions that return an optional and take `status` report the problem themselves, put the exit
 * status there and return nothing, so a caller just returns that status. parseWebUrl is the base
 * of the URL checks. startTreeCommand ties the steps together: parse the arguments, find the
 * product if the command takes one, then resolve the folder.
 */
#include <algorithm>
#include <iostream>

#include "config/build_config.h"
#include "fs/posix_filesystem.h"
#include "log/log_system.h"
#include "net/url.h"
#include "printable.h"
#include "publisher.h"
#include "tessel/manifests.h"
#include "util/escape.h"
#include "util/strings.h"

namespace publisher {

// Whether the URL is accepted is read from `why` after the checks, so the caller must pass it in
// empty.
std::optional<WebUrl> parseWebUrl(std::string_view text, std::string& why) {
  if (util::needsEscaping(text)) {
    why = "has a control character or a byte that is not UTF-8";
    return std::nullopt;
  }
  const auto parts = brelin::net::splitUrl(std::string(text), why);
  if (!parts) {
    why = "is not a URL (libcurl: " + why + ")";
    return std::nullopt;
  }
  if (parts->scheme != "http" && parts->scheme != "https") {
    why = "must be an http or https URL";
  } else if (parts->credentials) {
    why = "must not hold a user name or password";
  } else if (parts->query || parts->fragment) {
    why = "must not have a query or fragment";
  } else if (parts->port == "0") {
    why = "has a malformed port";
  }
  if (!why.empty()) return std::nullopt;
  WebUrl url;
  // The host is lowercased because below() compares origins as plain text, and host names do not
  // depend on case.
  url.origin = parts->scheme + "://" + util::toLower(parts->host) + (parts->port.empty() ? "" : ":" + parts->port);
  std::string_view path = parts->path;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  url.path = std::string(path);
  // Starts at 1 to skip the leading slash; an empty path gives no segments. Empty segments in the
  // middle are kept: "/a//b" gives "a", "" and "b", which isPlainRelativePath then refuses.
  for (std::size_t start = 1; start <= url.path.size();) {
    const std::size_t end = std::min(url.path.find('/', start), url.path.size());
    url.segments.push_back(url.path.substr(start, end - start));
    start = end + 1;
  }
  return url;
}

// The path of `url` relative to `base`, or nothing unless it lies strictly below. Whole segments
// are compared, so "/dist" is not a base of "/distant/x". With base "/a" and URL "/a/b/c" the
// result is "b/c". The size test also keeps std::equal within the segments of `url`.
std::optional<std::string> below(const WebUrl& base, const WebUrl& url) {
  if (base.origin != url.origin || url.segments.size() <= base.segments.size() ||
      !std::equal(base.segments.begin(), base.segments.end(), url.segments.begin())) {
    return std::nullopt;
  }
  std::string rest;
  for (std::size_t i = base.segments.size(); i < url.segments.size(); ++i) {
    rest += (rest.empty() ? "" : "/") + url.segments[i];
  }
  return rest;
}

bool isPlainRelativePath(const std::vector<std::string>& segments) {
  // An empty list needs its own test, because none_of is true for an empty range.
  return !segments.empty() && std::none_of(segments.begin(), segments.end(),
                                           [](const std::string& s) { return s.empty() || s == "." || s == ".."; });
}

std::ostream& notes(const cli::Arguments& arguments) {
  static std::ostream nowhere(nullptr);  // no buffer: every write fails, silently
  return arguments.has(quietOption.name) ? nowhere : std::cout;
}

std::optional<WebUrl> urlOption(const cli::Command& command, const cli::Arguments& arguments, std::string_view option,
                                int& status) {
  const std::string text = arguments.value(option);
  std::string why;
  auto url = parseWebUrl(text, why);
  if (!url) status = cli::usageError(command, "--" + std::string(option) + " " + why + ": " + cli::quoted(text));
  return url;
}

std::optional<ProductTarget> productTarget(const cli::Command& command, const cli::Arguments& arguments, int& status) {
  const bool given = arguments.has(productUrlOption.name);
  const std::string text = given ? arguments.value(productUrlOption.name) : BuildConfig.manifestUrl;
  std::string why;
  const auto url = parseWebUrl(text, why);
  // The conditional makes a temporary vector, which this reference keeps alive to the end of the
  // function. It is empty when the URL did not parse, and `why` then already holds the reason.
  const auto& segments = url ? url->segments : std::vector<std::string>();
  // Two segments mean at least a folder and a file. The last must be longer than 5 characters,
  // which refuses a bare ".json" and keeps `size() - 5` from wrapping around; "a.json" with 6 is
  // the shortest that passes.
  if (url && (segments.size() < 2 || !isPlainRelativePath(segments) || segments.back().size() <= 5 ||
              segments.back().compare(segments.back().size() - 5, 5, ".json") != 0)) {
    why = "must name a .json file inside a folder";
  }
  if (!why.empty()) {
    const std::string source = given ? "--product-url" : "the build's manifest URL";
    status = cli::usageError(command, source + " " + why + ": " + cli::quoted(text));
    return std::nullopt;
  }
  return ProductTarget{text, fs::path(segments.begin(), segments.end(), "")};
}

ProductTarget channelTarget(const ProductTarget& release, const std::string& channel) {
  ProductTarget target{tessel::getManifestUrlForChannel("launcher", release.url, channel), release.relative};
  std::string why;
  const auto url = parseWebUrl(target.url, why);
  target.relative = fs::path(url->segments.begin(), url->segments.end(), "");
  return target;
}

// Makes the operand absolute against the current folder. Whether the folder exists is not asked
// here: treeExists does that.
std::optional<fs::path> treeFolder(const cli::Command& command, const std::string& operand, int& status) {
  if (operand.empty()) {
    status = cli::usageError(command, "the tree folder is empty");
    return std::nullopt;
  }
  const fs::posix_filesystem filesystem;
  std::error_code ec;
  fs::path folder = absolutePath(filesystem, fs::path::fromUnixyPath(operand), ec);
  if (ec) {
    status = cli::fail(command.program, "cannot find the current folder: " + ec.message());
    return std::nullopt;
  }
  return folder;
}

std::optional<TreeCommand> startTreeCommand(const cli::Command& command, int argc, char** argv, int& status) {
  cli::Parsed parsed = cli::parse(command, argc, argv);
  status = parsed.status;
  if (!parsed.arguments) return std::nullopt;
  TreeCommand tree{std::move(*parsed.arguments), {}, {}};
  // The command's own option table decides: one that does not list the product URL option gets no
  // product, and `product` keeps its initial value.
  const bool takesProduct = std::any_of(command.options.begin(), command.options.end(),
                                        [](const cli::Option& o) { return o.name == productUrlOption.name; });
  if (takesProduct) {
    auto product = productTarget(command, tree.arguments, status);
    if (!product) return std::nullopt;
    tree.product = std::move(*product);
  }
  // Takes the first operand unasked, so a command started this way must declare one.
  auto dist = treeFolder(command, tree.arguments.operands()[0], status);
  if (!dist) return std::nullopt;
  tree.dist = std::move(*dist);
  // Set up last, so that a command refused for its arguments leaves the log handler alone.
  logToStandardError(command.program);
  return tree;
}

bool treeExists(const cli::Command& command, const fs::path& dist, int& status) {
  const fs::posix_filesystem filesystem;
  std::error_code ec;
  if (filesystem.status(dist, ec).type == fs::file_type::directory) return true;
  status = cli::fail(command.program, "the tree " + cli::quoted(dist.toUnixyPath()) + " is not a folder");
  return false;
}

void logToStandardError(const std::string& program) {
  // The program name is captured by value because the handler is kept after this call returns.
  logging::setLogHandler([program](std::string_view line) {
    // Drops the header of a log line, up to and including the first ")] ": "[x (y)] disk full"
    // becomes "disk full". A line without that mark is shown whole.
    const std::size_t header = line.find(")] ");
    const std::string_view message = header == std::string_view::npos ? line : line.substr(header + 3);
    std::cerr << program << ": " << cli::printable(message) << "\n";
  });
}

}  // namespace publisher
