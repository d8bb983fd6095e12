// Why an update failed, as the executor tells it for the player's message box: every way the
// network, the service, the disk or the files can stop an update, each named by its cause.
#include <unistd.h>

#include <functional>

#include "engine/update_executor.h"
#include "faulty_filesystem.h"
#include "lzma_streams.h"
#include "update/version_file.h"
#include "update_fixture.h"

namespace {

using engine::FailureCause;
using engine::UpdateEntry;
using engine::UpdateExecutor;

using testsupport::ReleaseItem;
using Kind = FailureCause::Kind;

// Checks the cause reported for a failed update by running an executor against a local release
// server. Both tests walk a table: a row fixes what goes wrong, update() performs one run and
// hands back the executor's cause, and the loop compares it with the row's expectation. The
// component folder is removed before each row, while the server, the log and the temporary folder
// around it last for the whole test, so one row's leavings there can reach the next.
class UpdateFailureTest : public UpdateTest {
 protected:
  // The update's cause of failure (nullopt: it succeeded).
  std::optional<FailureCause> update(const UpdateEntry& entry, brelin::filesystem::base_filesystem& with) {
    // Declared before the executor that uses it, so it is destroyed after it.
    brelin::net::NetQueue queue;
    // GoogleTest allows one capture per stream at a time, so both are ended below before either
    // return; a capture left open would abort the next row's run. The captured text is thrown
    // away.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    UpdateExecutor executor(with, queue, entry, dir / "component", dir / "tmp/TesselStaging", nullptr, nullptr);
    const bool ok = executor.recording(update::versionRecordOf(entry)).run();
    testing::internal::GetCapturedStderr();
    testing::internal::GetCapturedStdout();
    if (ok) return std::nullopt;
    return executor.failure();
  }
};

// Each row runs next(), then its setUp, then the update, in that order: setUp publishes the items
// that next() has just made. The faults live in a filesystem built anew for the row, so they end
// with it.
TEST_F(UpdateFailureTest, EachFailureIsNamedByItsCause) {
  // Each row publishes a release of a content of its own, so that what one row did to the
  // server's copy does not reach the next.
  unsigned seed = 0;
  // The rows' lambdas hold these two by reference, so a lambda written once in the table sees the
  // content of the row being run.
  std::string sha;
  std::vector<ReleaseItem> items;
  const auto next = [&] {
    const std::string content = testsupport::pseudoRandomBytes(20000, ++seed);
    sha = testsupport::releaseSha1(content);
    items = {{ReleaseItem::File, "lib/content", content, false}};
  };
  struct Row {
    const char* name;
    // Prepares the server and arms faults in the filesystem the update will run on, then returns
    // the entry to install.
    std::function<UpdateEntry(testsupport::FaultyFilesystem&)> setUp;
    Kind kind;
    int httpStatus = 0;
    // Left empty it matches every sentence, since find("") gives 0 and not npos.
    std::string says = {};       // a part of the sentence the player reads
    const char* logs = nullptr;  // a line that names what failed
  };
  const Row rows[] = {
      {"the service is down",
       [&](auto&) {
         UpdateEntry e = server.publish("1", items);
         e.releaseManifestUrl = "http://127.0.0.1:1/manifest.json";
         return e;
       },
       Kind::Unreachable},
      {"the manifest is not there",
       [&](auto&) {
         UpdateEntry e = server.publish("1", items);
         e.releaseManifestUrl += ".gone";
         return e;
       },
       Kind::HttpStatus,
       404,
       {},
       ".json.gone of version 1 could not be fetched: HTTP status 404."},
      {"the manifest does not match its SHA-1",
       [&](auto&) {
         // The manifest is served intact; only the expected SHA-1 is replaced, so the mismatch
         // comes from the entry.
         UpdateEntry e = server.publish("1", items);
         e.releaseManifestSha1 = std::string(40, '0');
         return e;
       },
       Kind::DamagedFile,
       0,
       {},
       "does not match its SHA-1 (expected 0000000000000000000000000000000000000000, received "},
      {"the manifest is not valid", [&](auto&) { return server.publishManifestText("1", R"({"files": 7})"); },
       Kind::RefusedManifest},
      {"a content answers 500",
       [&](auto&) {
         server.failNext(sha, 10);
         return server.publish("1", items);
       },
       Kind::HttpStatus,
       500,
       {},
       "failed: the server answered HTTP status 500."},
      {"a content does not match its SHA-1",
       [&](auto&) {
         // The copy is damaged after it is published. The expected log line shows that the refusal
         // rests on the announced length, more than 20000 bytes, and it still counts as a damaged
         // file.
         const UpdateEntry e = server.publish("1", items);
         server.corrupt(sha);
         return e;
       },
       Kind::DamagedFile,
       0,
       {},
       "is not asked for again: the server announced more than the 20000 bytes expected."},
      {"the disk is full as a content is written",
       [&](testsupport::FaultyFilesystem& faulty) {
         faulty.failChanges("write", 0, std::errc::no_space_on_device);
         return server.publish("1", items);
       },
       Kind::DiskFull},
      {"the update does not fit",
       [&](testsupport::FaultyFilesystem& faulty) {
         // No write is made to fail here: the reported free space alone must stop the update. The
         // content is only 20000 bytes, yet the sentence names 1 MB as needed, not 0.
         faulty.reportAvailable(0);
         return server.publish("1", items);
       },
       Kind::DiskFull, 0, "There is not enough free space on the disk (1 MB needed, 0 MB free)"},
      {"no file may be made",
       [&](testsupport::FaultyFilesystem& faulty) {
         faulty.failChanges("create", 0, std::errc::permission_denied);
         return server.publish("1", items);
       },
       Kind::PermissionDenied},
      {"the version file cannot be written",
       [&](testsupport::FaultyFilesystem& faulty) {
         faulty.failChanges("rename", 0, std::errc::no_space_on_device);  // the first rename is its own
         return server.publish("1", items);
       },
       Kind::DiskFull},
      {"the disk fills as the new version is synced",
       [&](testsupport::FaultyFilesystem& faulty) {
         faulty.failChanges("sync", 0, std::errc::no_space_on_device);
         return server.publish("1", items);
       },
       Kind::DiskFull},
      {"the folder may not be replaced",
       [&](testsupport::FaultyFilesystem& faulty) {
         // A read-only filesystem is reported under the same kind as a refused permission.
         faulty.failChanges("exchange", 0, std::errc::read_only_file_system);
         return server.publish("1", items);
       },
       Kind::PermissionDenied},
      // Last: the folder for downloads stays refused.
      {"the folder for downloads is not safe",
       [&](auto&) {
         std::error_code ec;
         fs.recursive_mkdir(dir / "elsewhere", ec);
         // Both names the staging folder may take are tried. An error is ignored, as earlier rows
         // share dir/tmp and a name may already be taken; the expected sentence names the one
         // ending in the user id.
         for (const std::string& name :
              {std::string("TesselStaging"), "TesselStaging-" + std::to_string(::geteuid())}) {
           fs.symlink(dir / "tmp" / name, dir / "elsewhere", ec);
         }
         return server.publish("1", items);
       },
       Kind::UnsafeFolder, 0,
       "The folder for downloads is not safe to use: " + (dir / "tmp/TesselStaging-").toUnixyPath() +
           std::to_string(::geteuid()) + " is a link. Start the launcher with --tmpDir=FOLDER"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::error_code ec;
    // Without this, a folder left by an earlier row would turn a fresh install into an update over
    // it.
    fs.recursive_remove(dir / "component", ec);
    testsupport::FaultyFilesystem faulty;
    next();
    const UpdateEntry entry = row.setUp(faulty);
    const auto cause = update(entry, faulty);
    // Stops the whole test if the update succeeded, because the checks below dereference the
    // cause.
    ASSERT_TRUE(cause.has_value());
    EXPECT_EQ(cause->kind, row.kind) << cause->sentence();
    EXPECT_EQ(cause->httpStatus, row.httpStatus);
    EXPECT_NE(cause->sentence().find(row.says), std::string::npos) << cause->sentence();
    if (row.kind == Kind::HttpStatus) {
      EXPECT_EQ(cause->host, "127.0.0.1");
    }
    if (row.logs != nullptr) {
      EXPECT_TRUE(logged(row.logs)) << row.logs;
    }
  }
  // A manifest that is not there is asked for once.
  EXPECT_EQ(server.requestsFor(".json.gone"), 1);
}

// The installed folder is read while the release manifest is fetched: a fetch that fails is
// the cause, whatever the folder is, and leaves no folder where there was none.
TEST_F(UpdateFailureTest, AFailedFetchIsTheCauseAndMakesNoFolder) {
  const std::vector<ReleaseItem> items{{ReleaseItem::File, "lib/content", "content", false}};
  // Both entries describe the same release; only this copy's manifest URL is redirected, so the
  // two differ in whether the manifest can be fetched.
  UpdateEntry down = server.publish("1", items);
  down.releaseManifestUrl = "http://127.0.0.1:1/manifest.json";
  const UpdateEntry up = server.publish("1", items);
  struct Row {
    const char* name;
    const char* folder;  // what stands at the component's place: nothing, "file" or "folder"
    bool reachable;
    std::optional<Kind> kind;  // nullopt: it installs
  };
  // The fourth row is the counterpart of the second: with the same file in place but the manifest
  // within reach, the failure no longer comes from the network and has no kind of its own, hence
  // Unknown.
  const Row rows[] = {
      {"nothing there, the service down", "", false, Kind::Unreachable},
      {"a file there, the service down", "file", false, Kind::Unreachable},
      {"a folder there, the service down", "folder", false, Kind::Unreachable},
      {"a file there, the service up", "file", true, Kind::Unknown},
      {"nothing there, the service up", "", true, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::error_code ec;
    fs.recursive_remove(dir / "component", ec);
    // The conversion to std::string compares the text; == on two const char* would compare
    // addresses.
    if (std::string(row.folder) == "file") testsupport::writeFile(dir / "component", "a file");
    if (std::string(row.folder) == "folder") {
      fs.recursive_mkdir(dir / "component", ec);
      testsupport::writeFile(dir / "component/kept", "kept");
    }
    // No fault is armed, so a failure can come only from the manifest's URL or from what stands at
    // the component's place.
    testsupport::FaultyFilesystem faulty;
    const auto cause = update(row.reachable ? up : down, faulty);
    // Once this holds, a cause implies an expected kind, so *row.kind below is never read from an
    // empty optional.
    ASSERT_EQ(cause.has_value(), row.kind.has_value());
    if (cause) {
      EXPECT_EQ(cause->kind, *row.kind) << cause->sentence();
    }
    // Looks at the entry itself without following a link. The error code is not checked, since a
    // missing entry is an expected result and shows in the type.
    const auto type = fs.symlink_status(dir / "component", ec).type;
    if (std::string(row.folder).empty()) {
      // A row that expects a failure must leave nothing behind; the one that installs must leave a
      // directory.
      EXPECT_EQ(type, row.kind ? brelin::filesystem::file_type::not_found : brelin::filesystem::file_type::directory);
    } else if (std::string(row.folder) == "file") {
      // Holds with the service up as well: the update fails and does not replace the file.
      EXPECT_EQ(testsupport::readFile(dir / "component"), "a file");
    } else {
      EXPECT_EQ(testsupport::readFile(dir / "component/kept"), "kept");
    }
  }
}

}  // namespace
