// The modes of an installed component follow the player's file-creation mask, as every other
// program's files do: an update run under umask 077 leaves nothing that other users can read,
// under 002 the player's group may write. Run in a process of its own per mask, since the
// mask is read when the program starts.
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "child_process.h"
#include "lzma_streams.h"
#include "update_fixture.h"

namespace {

using engine::UpdateEntry;
using testsupport::ReleaseItem;

struct Modes {
  unsigned file;
  unsigned executable;
  unsigned folder;
};

TEST_F(UpdateTest, InstalledModesFollowTheFileCreationMask) {
  const UpdateEntry entry =
      server.publish("1",
                     {{ReleaseItem::File, "bin/run", "#!/bin/sh\necho run\n", true},
                      {ReleaseItem::File, "lib/packed", std::string(100000, 'p'), false},  // an LZMA copy
                      {ReleaseItem::File, "lib/packed-tool", std::string(90000, 't'), true},
                      {ReleaseItem::File, "lib/plain", testsupport::pseudoRandomBytes(50000, 7), false},
                      {ReleaseItem::Directory, "empty", "", false}},
                     true);
  const std::map<std::string, Modes> rows{{"077", {0600, 0700, 0700}},
                                          {"022", {0644, 0755, 0755}},
                                          {"002", {0664, 0775, 0775}},
                                          {"777", {0600, 0700, 0700}}};
  for (const auto& [mask, modes] : rows) {
    SCOPED_TRACE("umask " + mask);
    const std::string home = (dir / ("home-" + mask)).toUnixyPath();
    std::filesystem::create_directories(home);
    const auto run = testsupport::runCommand({"sh", "-c", "umask " + mask + " && exec \"$0\" \"$@\"", UPDATE_RUNNER,
                                              entry.releaseManifestUrl, entry.releaseManifestSha1, "1",
                                              home + "/component", home + "/staging/TesselStaging"});
    ASSERT_EQ(run.status, 0) << run.output;
    std::map<std::string, unsigned> seen;
    std::map<std::string, unsigned> expected{{".", modes.folder},
                                             {".version", modes.file},
                                             {".release-manifest", modes.file},
                                             {"bin", modes.folder},
                                             {"bin/run", modes.executable},
                                             {"lib", modes.folder},
                                             {"lib/packed", modes.file},
                                             {"lib/packed-tool", modes.executable},
                                             {"lib/plain", modes.file},
                                             {"empty", modes.folder}};
    const std::filesystem::path component = home + "/component";
    struct stat st {};
    ASSERT_EQ(::lstat(component.c_str(), &st), 0);
    seen["."] = st.st_mode & 07777;
    for (const auto& e : std::filesystem::recursive_directory_iterator(component)) {
      ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
      seen[e.path().lexically_relative(component).string()] = st.st_mode & 07777;
    }
    EXPECT_EQ(seen, expected);
    // The record of what was installed, beside the folder.
    ASSERT_EQ(::lstat((home + "/.component.sha1").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, modes.file);
  }
}

}  // namespace
