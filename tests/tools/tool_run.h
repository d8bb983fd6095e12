// Runs one of the tools in a process of its own and keeps what it printed, for the tests
// that use them as a release engineer would.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "child_process.h"
#include "temp_dir.h"

namespace toolstest {

struct ToolRun {
  int status = -1;
  std::string out;
  std::string err;
};

// REQUIRES: `scratch` is a folder of the test's own, for the output files.
inline ToolRun runTool(const std::string& program, const std::vector<std::string>& args, const std::string& scratch) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  testsupport::ChildProcess child(argv, {}, scratch);
  ToolRun run;
  if (const auto status = child.wait(std::chrono::minutes(10))) run.status = *status;
  run.out = child.output();
  run.err = child.errors();
  return run;
}

// One way to damage a file of a tree, and what verify must then say.
struct Damage {
  const char* name;
  std::string file;
  std::function<void(std::string&)> change;
  const char* problem;
};

inline bool exists(const brelin::filesystem::path& p) {
  struct stat st {};
  return ::lstat(p.toUnixyPath().c_str(), &st) == 0;
}

// The product-manifest URL the tool tests publish to, on a loopback host.
inline const std::string base = "http://127.0.0.1:9";
inline const std::string productUrl =
    base + "/v1/products/launcher/0123456789abcdef0123456789abcdef01234567/linux.json";

}  // namespace toolstest
