// The launcher core seen from the bootstrap: a shared library exporting seven plain
// functions (interface version 1). Loading resolves them, checks the version and the
// launcher type, and reports the outcome as a status; it never throws and never logs.
// All calls happen on the main thread.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "fs/path.h"
#include "launch/plugin_library.h"
#include "log/log_system.h"
#include "reflection/enum_info.h"

REFLECTED_ENUM(LoadStatus, int, NotLoaded = 0, LoadErrorNotPresent, LoadErrorABIMismatch, LoadErrorBadType, Loaded);

// "NotLoaded" ... "Loaded"; "INVALID" outside the table.
std::string loadStatusName(LoadStatus status);

class LauncherPlugin {
 public:
  // Handed to the library as the name in small letters: "blockvale", "vaultrun", "unified".
  REFLECTED_MEMBER_ENUM(LauncherType, int, Blockvale = 0, Vaultrun = 1, Unified = 2);

  LauncherPlugin(const brelin::filesystem::path& library, LauncherType type);
  ~LauncherPlugin();
  LauncherPlugin(const LauncherPlugin&) = delete;
  LauncherPlugin& operator=(const LauncherPlugin&) = delete;

  LoadStatus status() const { return status_; }
  LauncherType GetLauncherType() const { return launcherType_; }
  int GetABIVersion() const { return getABIVersion_(); }
  int RunLauncher(const std::string& workDir, const std::string& javaExecutable, const std::string& lockDir, int argc,
                  char** argv) const;
  void SetBootstrapVersionInfo(const std::string& version, const std::string& commitId,
                               const std::string& buildTime) const;
  void SetBootstrapLicenseInfo(const std::string& creditsJson) const;
  // REQUIRES: status() == LoadStatus::Loaded.
  void SetUpdateManifestURL(const std::string& url) const;
  void SetLogger(logging::LogHandle* handle) const;

 private:
  LauncherType launcherType_ = Blockvale;
  std::function<int(const char*, const char*, const char*, int, char**)> runLauncher_;
  std::function<void(const char*, const char*, const char*)> setVersionInfo_;
  std::function<void(const char*)> setLicenseInfo_;
  std::function<void(const char*)> setManifestUrl_;
  std::function<int()> getABIVersion_;
  std::function<void(logging::LogHandle*)> setLogger_;
  LoadStatus status_ = LoadStatus::NotLoaded;
  std::optional<PluginLibrary> library_;
};

int RunLauncherAdaptor(int (*run)(const char*, const char*, const char*, int, char**), const char* workDir,
                       const char* javaExecutable, const char* lockDir, int argc, char** argv);
