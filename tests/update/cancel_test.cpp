// Cancelling an update, from another thread as the window's Cancel and Ctrl-C do: its
// transfers end, the installed version stays whole, and what a later update may take again
// is kept as a network cut keeps it.
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "codec/sha1.h"
#include "engine/update_executor.h"
#include "lzma_streams.h"
#include "tree_snapshot.h"
#include "update/cancellation.h"
#include "update/version_file.h"
#include "update_fixture.h"

namespace {

using engine::FailureCause;
using engine::UpdateEntry;
using engine::UpdateExecutor;
using update::Cancellation;

using namespace std::chrono_literals;
using testsupport::ReleaseItem;

class CancelTest : public UpdateTest {
 protected:
  brelin::filesystem::path staging() const { return dir / "tmp/TesselStaging"; }
  std::uint64_t sizeOf(const brelin::filesystem::path& p) const {
    std::error_code ec;
    const std::uint64_t n = fs.file_size(p, ec);
    return ec ? 0 : n;
  }
  bool runHere(const UpdateEntry& e) {
    brelin::net::NetQueue queue;
    return UpdateExecutor(fs, queue, e, dir / "component", staging(), {}, {})
        .recording(update::versionRecordOf(e))
        .run();
  }
};

TEST_F(CancelTest, AnUpdateCancelledHalfwayKeepsTheInstalledVersionAndItsPart) {
  const std::vector<ReleaseItem> first{{ReleaseItem::File, "bin/run", "#!/bin/sh\necho 1\n", true},
                                       {ReleaseItem::File, "lib/old", "old", false}};
  ASSERT_TRUE(runHere(server.publish("1", first)));
  const Tree installed = snapshot((dir / "component").toUnixyPath());

  const std::string big = testsupport::pseudoRandomBytes(8 << 20, 21);
  const std::string content = sha1(big);
  const UpdateEntry second = server.publish(
      "2", {{ReleaseItem::File, "bin/run", "#!/bin/sh\necho 2\n", true}, {ReleaseItem::File, "lib/big", big, false}});
  server.throttle(content, 16 << 20);
  const auto part = staging() / (content + ".part");
  brelin::net::NetQueue queue;
  UpdateExecutor executor(fs, queue, second, dir / "component", staging(), {}, {});
  executor.recording(update::versionRecordOf(second));
  std::future<bool> run = std::async(std::launch::async, [&] { return executor.run(); });
  for (int i = 0; i < 30000 && sizeOf(part) < big.size() / 4; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_GE(sizeOf(part), big.size() / 4) << "the download did not get going";
  executor.cancel();
  ASSERT_EQ(run.wait_for(60s), std::future_status::ready);
  EXPECT_FALSE(run.get());
  EXPECT_EQ(executor.failure().kind, FailureCause::Kind::Cancelled);
  EXPECT_EQ(executor.failure().sentence(), "The update was cancelled");
  EXPECT_EQ(snapshot((dir / "component").toUnixyPath()), installed);
  EXPECT_EQ(testsupport::readFile(dir / "component/.version"), "1");
  const std::uint64_t kept = sizeOf(part);
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, big.size());

  // The next update goes on from there.
  ASSERT_TRUE(runHere(second));
  EXPECT_EQ(testsupport::readFile(dir / "component/lib/big"), big);
  const std::vector<std::uint64_t> starts = server.rangeStartsFor(content);
  EXPECT_EQ(starts, std::vector<std::uint64_t>{kept});
}

// A cancel that comes first (between two components, say) stops the next update before it
// asks for anything but its manifest, and a late one changes nothing.
TEST_F(CancelTest, ACancelBeforeOrAfterTheUpdate) {
  const std::vector<ReleaseItem> items{{ReleaseItem::File, "lib/content", "content", false}};
  const UpdateEntry entry = server.publish("1", items);
  {
    Cancellation cancellation;
    cancellation.request();
    brelin::net::NetQueue queue;
    UpdateExecutor executor(fs, queue, entry, dir / "component", staging(), {}, {});
    const Cancellation::Running running = cancellation.attach(executor);
    EXPECT_FALSE(executor.run());
    EXPECT_EQ(executor.failure().kind, FailureCause::Kind::Cancelled);
    EXPECT_EQ(server.requestsFor(testsupport::releaseSha1("content")), 0);
  }
  Cancellation cancellation;
  brelin::net::NetQueue queue;
  UpdateExecutor executor(fs, queue, entry, dir / "component", staging(), {}, {});
  {
    const Cancellation::Running running = cancellation.attach(executor);
    EXPECT_TRUE(executor.run());
  }
  cancellation.request();  // the update is done: nothing left to cancel
  EXPECT_TRUE(cancellation.requested());
  EXPECT_EQ(testsupport::readFile(dir / "component/lib/content"), "content");
}

// Cancelled before it starts or while its manifest is on the way, an update asks for nothing
// more, ends as cancelled and leaves the installed version as it was.
TEST_F(CancelTest, ACancelBeforeTheDownloadsEndsTheUpdateThere) {
  ASSERT_TRUE(runHere(server.publish("1", {{ReleaseItem::File, "lib/content", "one", false}})));
  const UpdateEntry second = server.publish("2", {{ReleaseItem::File, "lib/content", "two", false}});
  const std::string manifest = "manifest-2-" + second.releaseManifestSha1 + ".json";
  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::function<bool()> cancelOnce;  // the moment to cancel; none: before run()
  };
  const Case cases[] = {
      {"before it runs", [] {}, nullptr},
      {"while the manifest is on the way", [&] { server.hold(manifest); },
       [&] { return server.requestsFor(manifest) > 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.prepare();
    brelin::net::NetQueue queue;
    UpdateExecutor executor(fs, queue, second, dir / "component", staging(), {}, {});
    if (!c.cancelOnce) executor.cancel();
    std::future<bool> run = std::async(std::launch::async, [&] { return executor.run(); });
    if (c.cancelOnce) {
      for (int i = 0; i < 30000 && !c.cancelOnce(); ++i) std::this_thread::sleep_for(1ms);
      executor.cancel();
    }
    ASSERT_EQ(run.wait_for(60s), std::future_status::ready);
    EXPECT_FALSE(run.get());
    server.letGo();
    EXPECT_EQ(executor.failure().kind, FailureCause::Kind::Cancelled);
    EXPECT_EQ(testsupport::readFile(dir / "component/lib/content"), "one");
    EXPECT_EQ(server.requestsFor(testsupport::releaseSha1("two")), 0);
  }
  EXPECT_EQ(countLogged("was cancelled"), 2);
}

}  // namespace
