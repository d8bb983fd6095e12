// The publisher's commands over a distribution tree (dist_tree.h). Each takes its
// arguments as `tessel <command> ...` would, prints what it did, and returns the process's
// exit status: 0 done, 1 failed (every problem named), 2 a usage error (the bad option or
// value named).
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "command_line.h"
#include "dist_tree.h"

namespace publisher {

int runRelease(int argc, char** argv);
int runPublish(int argc, char** argv);
int runList(int argc, char** argv);
int runPrune(int argc, char** argv);
int runGc(int argc, char** argv);
int runVerify(int argc, char** argv);
int runKeygen(int argc, char** argv);
int runSign(int argc, char** argv);

// Options every command takes alike.
inline const cli::Option quietOption{"quiet", "", "print only the result and the errors: no progress, notes or summary",
                                     'q'};
inline const cli::Option jsonOption{"json", "", "print one JSON object (described below) instead of text"};
// Standard output for what --quiet leaves out (notes and summaries): a stream that writes
// nothing when it is given.
std::ostream& notes(const cli::Arguments& arguments);

// The product manifest a command works on: the one of --product-url, or the build's.
struct ProductTarget {
  std::string url;
  fs::path relative;  // where it lies in the tree: its URL's path
};
inline const cli::Option productUrlOption{
    "product-url", "URL", "the product manifest to work on (default: the one this build's launchers read)"};
std::optional<ProductTarget> productTarget(const cli::Command& command, const cli::Arguments& arguments, int& status);
// The target of a channel other than "release", derived from the release channel's URL as
// the launchers derive it.
ProductTarget channelTarget(const ProductTarget& release, const std::string& channel);

// The web addresses the publisher accepts and writes, as libcurl reads them: http or https,
// a host, an optional port, a path; no user name or password (they would be published in
// every manifest), no query or fragment (the publisher appends paths to its base address).
struct WebUrl {
  std::string origin;                 // "https://cdn.example.com:8443", the scheme and host in small letters
  std::string path;                   // "" or "/..." without a trailing slash
  std::vector<std::string> segments;  // the path's parts between slashes
};
// The parsed address, or empty with `why` saying what is wrong with it.
std::optional<WebUrl> parseWebUrl(std::string_view text, std::string& why);
// The part of `url` below `base` ("manifests/x.json" for base "https://h/a" and url
// "https://h/a/manifests/x.json"), or empty when `url` is not below it.
std::optional<std::string> below(const WebUrl& base, const WebUrl& url);
// A path that names a file inside a folder: segments that are not empty, ".", or "..".
bool isPlainRelativePath(const std::vector<std::string>& segments);

// An option's value checked to be an http or https URL; the message names the option.
std::optional<WebUrl> urlOption(const cli::Command& command, const cli::Arguments& arguments, std::string_view option,
                                int& status);

// The tree folder of a command: the operand made absolute.
std::optional<fs::path> treeFolder(const cli::Command& command, const std::string& operand, int& status);

// What every command on a tree starts with: its arguments parsed, the tree (its first
// operand) made absolute, the product manifest for the commands that take --product-url,
// and the libraries' log lines sent to standard error. Empty with `status` set otherwise.
struct TreeCommand {
  cli::Arguments arguments;
  fs::path dist;
  ProductTarget product;
};
std::optional<TreeCommand> startTreeCommand(const cli::Command& command, int argc, char** argv, int& status);
// False, with the failure reported, when the tree is not an existing folder.
bool treeExists(const cli::Command& command, const fs::path& dist, int& status);

// Sends the log lines of the libraries (manifest parse errors among them) to standard
// error, as "<program>: <message>", made printable.
void logToStandardError(const std::string& program);

}  // namespace publisher
