#include "launch/launcher_plugin.h"

#include <gtest/gtest.h>

#include "temp_dir.h"

namespace {

using brelin::filesystem::path;

path core(const char* variant) {
  return path::fromUnixyPath(std::string(DEMO_CORES) + "/" + variant + "/liblauncher.so");
}

TEST(LauncherPlugin, LoadStatuses) {
  testsupport::TempDir dir;
  testsupport::writeFile(dir / "liblauncher.so", "this is not a shared object");
  struct Row {
    path library;
    LauncherPlugin::LauncherType type;
    LoadStatus status;
  };
  // The status depends on library and type together: minimal loads as Blockvale but is refused as
  // Vaultrun or Unified. A text file, a folder and a missing path all share LoadErrorNotPresent,
  // so that status does not prove that the file is absent.
  for (const Row& r : {
           Row{core("full"), LauncherPlugin::Blockvale, LoadStatus::Loaded},
           Row{core("full"), LauncherPlugin::Vaultrun, LoadStatus::Loaded},
           Row{core("minimal"), LauncherPlugin::Blockvale, LoadStatus::Loaded},
           Row{core("minimal"), LauncherPlugin::Vaultrun, LoadStatus::LoadErrorBadType},
           Row{core("minimal"), LauncherPlugin::Unified, LoadStatus::LoadErrorBadType},
           Row{core("reject"), LauncherPlugin::Blockvale, LoadStatus::Loaded},  // its answer does not matter
           Row{core("reject"), LauncherPlugin::Unified, LoadStatus::LoadErrorBadType},
           Row{core("abi2"), LauncherPlugin::Blockvale, LoadStatus::LoadErrorABIMismatch},
           Row{dir / "liblauncher.so", LauncherPlugin::Blockvale, LoadStatus::LoadErrorNotPresent},
           Row{dir / "missing.so", LauncherPlugin::Blockvale, LoadStatus::LoadErrorNotPresent},
           Row{dir.path(), LauncherPlugin::Blockvale, LoadStatus::LoadErrorNotPresent},
           // A shared object that exports none of the entry points.
           Row{path::fromUnixyPath("libm.so.6"), LauncherPlugin::Blockvale, LoadStatus::LoadErrorABIMismatch},
       }) {
    LauncherPlugin plugin(r.library, r.type);
    // All rows fail on this one line, so the message has to name the library and the type.
    EXPECT_EQ(plugin.status(), r.status) << r.library.toUnixyPath() << " " << r.type;
  }
}

TEST(LauncherPlugin, TypesAndDefaults) {
  LauncherPlugin full(core("full"), LauncherPlugin::Unified);
  EXPECT_EQ(full.GetLauncherType(), LauncherPlugin::Unified);
  EXPECT_EQ(full.GetABIVersion(), 1);

  LauncherPlugin minimal(core("minimal"), LauncherPlugin::Blockvale);
  ASSERT_EQ(minimal.status(), LoadStatus::Loaded);
  minimal.SetBootstrapLicenseInfo("{}");  // the optional functions are absent: nothing happens
  minimal.SetLogger(nullptr);
  minimal.SetUpdateManifestURL("https://x/linux.json");

  LauncherPlugin missing(path::fromUnixyPath("/nonexistent/liblauncher.so"), LauncherPlugin::Blockvale);
  // After a failed load the calls answer with fixed values: -1 cannot be mistaken for the version
  // 1 that the full core reports.
  EXPECT_EQ(missing.GetABIVersion(), -1);
  EXPECT_EQ(missing.RunLauncher("", "", "", 0, nullptr), 1);
  missing.SetUpdateManifestURL("ignored");  // refused quietly rather than calling nothing

  // The library of another interface version is closed; the plug-in calls nothing in it.
  LauncherPlugin abi2(core("abi2"), LauncherPlugin::Blockvale);
  ASSERT_EQ(abi2.status(), LoadStatus::LoadErrorABIMismatch);
  EXPECT_EQ(abi2.GetABIVersion(), -1);
  EXPECT_EQ(abi2.RunLauncher("", "", "", 0, nullptr), 1);
}

TEST(LoadStatus, Names) {
  EXPECT_EQ(loadStatusName(LoadStatus::NotLoaded), "NotLoaded");
  EXPECT_EQ(loadStatusName(LoadStatus::LoadErrorBadType), "LoadErrorBadType");
  EXPECT_EQ(loadStatusName(LoadStatus::Loaded), "Loaded");
  // A number outside the enumeration must still give a printable name.
  EXPECT_EQ(loadStatusName(static_cast<LoadStatus>(9)), "INVALID");
}

}  // namespace
