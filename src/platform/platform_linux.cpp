#include <malloc.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <sstream>

#include "fs/posix_filesystem.h"
#include "log/log_stream.h"
#include "platform/platform.h"

namespace brelin::platform {

using filesystem::path;

namespace {

std::string environment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}

utsname machine() {
  // Zeroed first, so that a failed uname leaves empty strings rather than garbage.
  utsname u{};
  ::uname(&u);
  return u;
}

// The value of KEY="value" (or KEY=value) in an os-release file, a system's file of a few
// hundred bytes (64 KiB at most are read).
std::string osReleaseValue(const std::string& file, const std::string& key) {
  std::error_code ec;
  std::istringstream in(
      filesystem::posix_filesystem().read_regular_file(path::fromUnixyPath(file), 64 << 10, false, ec));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + "=", 0) != 0) continue;
    std::string value = line.substr(key.size() + 1);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    return value;
  }
  return {};
}

}  // namespace

path getAppDataRootPath() {
  const std::string xdg = environment("XDG_DATA_HOME");
  // A relative XDG_DATA_HOME is passed over as if it were unset.
  if (!xdg.empty() && xdg.front() == '/') return path::fromUnixyPath(xdg);
  const std::string home = environment("HOME");
  if (!home.empty()) return path::fromUnixyPath(home) / ".local/share";
  return path::fromUnixyPath(".");
}

path getAppDataFolder(const std::string& name) {
  const path root = getAppDataRootPath();
  if (root.empty()) return root;
  return root / name;
}

std::optional<path> getCacheFolder(const std::string& name) {
  const std::string xdg = environment("XDG_CACHE_HOME");
  if (!xdg.empty() && xdg.front() == '/') return path::fromUnixyPath(xdg) / name;
  const std::string home = environment("HOME");
  if (!home.empty()) return path::fromUnixyPath(home) / ".cache" / name;
  return std::nullopt;
}

path getApplicationExecutableName(const std::vector<std::string>& arguments) {
  // Stopping one short of the end means a flag given last, without a value, is ignored.
  for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
    if (arguments[i] == "--nativeExecutable") {
      logging::log(logging::Severity::Info, __FILE__, __LINE__) << "Found executable path: " << arguments[i + 1];
      return path::fromUnixyPath(arguments[i + 1]);
    }
  }
  char resolved[PATH_MAX];
  if (::realpath("/proc/self/exe", resolved) == nullptr) return {};
  return path::fromUnixyPath(resolved);
}

std::optional<path> getMainBundlePath() { return bundleOfExecutable(getApplicationExecutableName({})); }

path getApplicationDir(const std::vector<std::string>& arguments) {
  for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
    if (arguments[i] == "--nativeStartupPath") return path::fromUnixyPath(arguments[i + 1]);
  }
  // The empty argument list keeps a --nativeExecutable override out of this lookup: the folder
  // follows the program really running.
  const path executable = getApplicationExecutableName({});
  if (const auto bundle = bundleOfExecutable(executable)) return *bundle / "Contents";
  return executable.parent_path();
}

bool is64Compatible() {
  const std::string m = machine().machine;
  // The machine name matters to a 32-bit build, which still answers true on a 64-bit kernel.
  return sizeof(void*) == 8 || m == "x86_64" || m == "aarch64";
}

std::string getOSFriendlyName() {
  std::string name = osReleaseValue("/etc/os-release", "PRETTY_NAME");
  if (name.empty()) name = osReleaseValue("/usr/lib/os-release", "PRETTY_NAME");
  if (name.empty()) name = machine().release;
  return "Linux " + name;
}

std::string getOSVersion() { return machine().release; }

std::string getOSArchitecture() { return machine().machine; }

path getJavaExecutablePath() { return path::fromAbstractPath("bin/java"); }

std::string getUserAgent(const std::string& name, const std::string& version) {
  return name + "/" + version + "(" + getOSFriendlyName() + "; " + getOSVersion() + "; " + getOSArchitecture() + ")";
}

int getPID() { return static_cast<int>(::getpid()); }

unsigned effectiveUserId() { return static_cast<unsigned>(::geteuid()); }

void returnLargeBuffersToTheSystem() {
  // A fixed threshold also stops glibc from raising it after the first large free, which is
  // what keeps freed dictionaries resident.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
}

}  // namespace brelin::platform
