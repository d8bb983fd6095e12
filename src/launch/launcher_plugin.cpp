#include "launch/launcher_plugin.h"

#include "util/strings.h"

namespace {

template <typename F>
F* symbol(const PluginLibrary& library, const char* name) {
  // A missing symbol stays null through the cast, which callers test. The loader knows no
  // signatures, so F must match the exported function exactly.
  return reinterpret_cast<F*>(library.getSymbol(name));
}

std::string typeText(LauncherPlugin::LauncherType type) { return util::toLower(reflection::toString(type)); }

}  // namespace

std::string loadStatusName(LoadStatus status) { return reflection::toString(status); }

LauncherPlugin::LauncherPlugin(const brelin::filesystem::path& file, LauncherType type)
    : runLauncher_([](const char*, const char*, const char*, int, char**) { return 1; }),
      setVersionInfo_([](const char*, const char*, const char*) {}),
      setLicenseInfo_([](const char*) {}),
      getABIVersion_([] { return -1; }),
      setLogger_([](logging::LogHandle*) {}) {
  library_.emplace(file);
  const PluginLibrary& lib = *library_;
  // Fits only the steps before runLauncher_ is assigned: until then getABIVersion_ is the one
  // member that can hold a library address.
  auto fail = [this](LoadStatus status) {
    status_ = status;
    // Nothing may point into the library once it is closed.
    getABIVersion_ = [] { return -1; };
    library_.reset();
  };
  if (!lib.loaded()) {
    fail(LoadStatus::LoadErrorNotPresent);
    return;
  }

  auto* abi = symbol<int()>(lib, "GetABIVersion");
  if (abi == nullptr) {
    fail(LoadStatus::LoadErrorABIMismatch);
    return;
  }
  getABIVersion_ = abi;
  if (abi() != 1) {
    fail(LoadStatus::LoadErrorABIMismatch);
    return;
  }

  auto* run = symbol<int(const char*, const char*, const char*, int, char**)>(lib, "RunLauncher");
  if (run == nullptr) {
    fail(LoadStatus::LoadErrorABIMismatch);
    return;
  }
  auto* versionInfo = symbol<void(const char*, const char*, const char*)>(lib, "SetBootstrapVersionInfo");
  if (versionInfo == nullptr) {
    fail(LoadStatus::LoadErrorABIMismatch);
    return;
  }
  // Both required functions are known by now, so no failure can leave just one of them replaced.
  runLauncher_ = run;
  setVersionInfo_ = versionInfo;
  if (auto* licence = symbol<void(const char*)>(lib, "SetBootstrapLicenseInfo")) setLicenseInfo_ = licence;
  if (auto* logger = symbol<void(logging::LogHandle*)>(lib, "SetLogger")) setLogger_ = logger;

  // A library without SetLauncherType counts as refusing: Blockvale still loads, as its answer is
  // ignored, while Vaultrun and Unified end in LoadErrorBadType.
  std::function<bool(const char*)> setType = [](const char*) { return false; };
  if (auto* f = symbol<bool(const char*)>(lib, "SetLauncherType")) setType = f;
  switch (type) {
    case Blockvale:
      setType(typeText(type).c_str());
      launcherType_ = Blockvale;
      break;
    case Vaultrun:
    case Unified:
      if (!setType(typeText(type).c_str())) {
        // Not fail(): the members already point into the library, so closing it here would leave
        // them dangling. setManifestUrl_ is still empty on this path.
        status_ = LoadStatus::LoadErrorBadType;
        return;  // the library stays open until the plug-in goes away
      }
      launcherType_ = type;
      break;
    default: launcherType_ = Blockvale;
  }

  setManifestUrl_ = [](const char*) {};
  if (auto* url = symbol<void(const char*)>(lib, "SetUpdateManifestURL")) setManifestUrl_ = url;
  status_ = LoadStatus::Loaded;
}

LauncherPlugin::~LauncherPlugin() {
  // Closing first is fine because the members hold bare function pointers, and clearing those runs
  // no library code.
  library_.reset();
  runLauncher_ = nullptr;
  setVersionInfo_ = nullptr;
  setLicenseInfo_ = nullptr;
  setManifestUrl_ = nullptr;
  getABIVersion_ = nullptr;
  setLogger_ = nullptr;
}

int LauncherPlugin::RunLauncher(const std::string& workDir, const std::string& javaExecutable,
                                const std::string& lockDir, int argc, char** argv) const {
  return runLauncher_(workDir.c_str(), javaExecutable.c_str(), lockDir.c_str(), argc, argv);
}

void LauncherPlugin::SetBootstrapVersionInfo(const std::string& version, const std::string& commitId,
                                             const std::string& buildTime) const {
  setVersionInfo_(version.c_str(), commitId.c_str(), buildTime.c_str());
}

void LauncherPlugin::SetBootstrapLicenseInfo(const std::string& creditsJson) const {
  setLicenseInfo_(creditsJson.c_str());
}

void LauncherPlugin::SetUpdateManifestURL(const std::string& url) const {
  if (setManifestUrl_) setManifestUrl_(url.c_str());
}

void LauncherPlugin::SetLogger(logging::LogHandle* handle) const { setLogger_(handle); }

int RunLauncherAdaptor(int (*run)(const char*, const char*, const char*, int, char**), const char* workDir,
                       const char* javaExecutable, const char* lockDir, int argc, char** argv) {
  return run(workDir, javaExecutable, lockDir, argc, argv);
}
