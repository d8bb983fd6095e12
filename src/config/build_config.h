// The build configuration: the texts fixed when the program was built (CMake cache
// variables BLOCKVALE_*). One process-wide instance, BuildConfig, ready before main.
#pragma once

#include <string>

struct Config {
  Config();

  std::string version;
  std::string buildTime;
  std::string commitId;
  std::string manifestUrl;
  std::string helpUrl;
  std::string javaMainClass;
  std::string productName;
  std::string secondProductName;
  std::string sentryHost;
  std::string sentryProject;
  std::string sentryKey;
  // The keys that must sign product manifests: empty, or 64 hex digits per key, comma-separated.
  std::string manifestPublicKey;
};

extern const Config BuildConfig;
