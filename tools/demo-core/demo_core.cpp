// A small launcher core for the demo and the tests: exports the seven entry points, writes
// a few lines through the bootstrap's shared log, prints everything it was given, and
// returns the exit code named by BLOCKVALE_DEMO_EXIT_CODE (0 when unset); BLOCKVALE_DEMO_CRASH
// ("segv", "abort" or "exit") makes RunLauncher end the process at once that way instead.
// Variants: DEMO_CORE_MINIMAL (no optional functions), DEMO_CORE_ABI (another interface
// version), DEMO_CORE_REJECT_TYPES (SetLauncherType says no).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "log/log_stream.h"
#include "log/log_system.h"

#ifndef DEMO_CORE_ABI
#define DEMO_CORE_ABI 1
#endif

#define DEMO_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

logging::LogHandle* sharedLog = nullptr;
std::string manifestUrl = "(not given)";
std::size_t creditsSize = 0;
std::string launcherType = "(not given)";

// Writes one line into the bootstrap's log, with the usual header.
void logLine(const std::string& message) {
  if (sharedLog == nullptr || !*sharedLog) return;
  logging::LogStream line(logging::Severity::Info, __FILE__, __LINE__);
  line << "demo core: " << message;
  const std::string text = line.str();
  line.setstate(std::ios::badbit);  // written below, into the shared system
  (*sharedLog)->output(text);
}

}  // namespace

DEMO_EXPORT int GetABIVersion() { return DEMO_CORE_ABI; }

DEMO_EXPORT void SetBootstrapVersionInfo(const char* version, const char* commitId, const char* buildTime) {
  std::printf("demo core: bootstrap version %s, commit %s, built %s\n", version, commitId, buildTime);
}

#ifndef DEMO_CORE_MINIMAL
DEMO_EXPORT void SetBootstrapLicenseInfo(const char* creditsJson) { creditsSize = std::string(creditsJson).size(); }

DEMO_EXPORT void SetLogger(logging::LogHandle* handle) {
  sharedLog = handle;
  logLine("received the bootstrap's log");
}

DEMO_EXPORT bool SetLauncherType(const char* type) {
  launcherType = type;
#ifdef DEMO_CORE_REJECT_TYPES
  return false;
#else
  return true;
#endif
}

DEMO_EXPORT void SetUpdateManifestURL(const char* url) { manifestUrl = url; }
#endif

DEMO_EXPORT int RunLauncher(const char* workDir, const char* javaExecutable, const char* lockDir, int argc,
                            char** argv) {
  if (const char* crash = std::getenv("BLOCKVALE_DEMO_CRASH")) {
    const std::string how = crash;
    if (how == "segv") std::raise(SIGSEGV);
    if (how == "abort") std::abort();
    if (how == "exit") std::_Exit(3);
  }
  std::printf("demo core: launcher type %s\n", launcherType.c_str());
  std::printf("demo core: credits %zu bytes\n", creditsSize);
  std::printf("demo core: manifest %s\n", manifestUrl.c_str());
  std::printf("demo core: work folder %s\n", workDir);
  std::printf("demo core: java %s\n", javaExecutable);
  std::printf("demo core: lock folder '%s'\n", lockDir);
  for (int i = 0; i < argc; ++i) std::printf("demo core: argument %d: %s\n", i, argv[i]);
  std::fflush(stdout);
  logLine("running");
  const char* code = std::getenv("BLOCKVALE_DEMO_EXIT_CODE");
  const int exitCode = code != nullptr ? std::atoi(code) : 0;
  logLine("ending with " + std::to_string(exitCode));
  return exitCode;
}
