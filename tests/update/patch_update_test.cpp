// Updates by patches against a real HTTP server: the hints beside a release manifest offer a
// patch from the installed file, the update takes it instead of the download, and every way a
// patch can lie (missing, for another base, damaged, longer than stated, a bomb, a hint that
// lies) falls back to the download once and installs exactly the release. A run killed
// halfway through a patch goes on where it stopped.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#define ZSTD_STATIC_LINKING_ONLY  // frame headers
#include <zstd.h>

#include <chrono>
#include <thread>

#include "child_process.h"
#include "codec/sha1.h"
#include "engine/update_executor.h"
#include "lzma_streams.h"
#include "net/net_queue.h"
#include "patches/patch_codec.h"
#include "patches/patch_hints.h"
#include "update_fixture.h"

namespace {

using engine::UpdateEntry;
using engine::UpdateExecutor;
using testsupport::ReleaseItem;

class PatchUpdate : public UpdateTest {
 protected:
  PatchUpdate() {
    base_ = testsupport::pseudoRandomBytes(3 << 20, 41);
    edited_ = base_;
    for (std::size_t at : {std::size_t{5000}, edited_.size() / 2, edited_.size() - 70}) {
      edited_.replace(at, 22, "twenty-two new bytes!!");
    }
    edited_.insert(edited_.size() / 3, "an insertion that shifts what follows");
  }

  brelin::filesystem::path component() const { return dir / "component"; }
  brelin::filesystem::path staging() const { return dir / "tmp/TesselStaging"; }
  bool run(const UpdateEntry& entry) {
    brelin::net::NetQueue queue;
    return UpdateExecutor(fs, queue, entry, component(), staging(), {}, {}).run();
  }
  std::vector<ReleaseItem> items(const std::string& big) const {
    return {{ReleaseItem::File, "lib/modules", big, true}, {ReleaseItem::File, "small", "small " + sha1(big), false}};
  }
  static std::string patchFrom(const std::string& base, const std::string& target) {
    const patches::Patch made = patches::makePatch(base, target, target.size(), 3);
    EXPECT_EQ(made.result, patches::MakeResult::Made);
    return made.bytes;
  }
  // The patch's name beside the target's raw copy, and the hints of `release` listing `offers`.
  static std::string patchName(const std::string& target, const std::string& base) {
    return patches::patchOf(sha1(target), sha1(base));
  }
  void offer(const UpdateEntry& release, std::vector<patches::PatchOffer> offers) {
    const std::string manifest = release.releaseManifestUrl.substr(release.releaseManifestUrl.rfind("/blobs/") + 7);
    server.addBlob(patches::hintsOf(manifest), patches::serializeHints({std::move(offers), {}}));
  }
  // Publishes the patch from base_ to edited_ and its hint.
  UpdateEntry installThenPublish(bool lzma = false) {
    EXPECT_TRUE(run(server.publish("1", items(base_), lzma)));
    const UpdateEntry second = server.publish("2", items(edited_), lzma);
    patch_ = patchFrom(base_, edited_);
    server.addBlob(patchName(edited_, base_), patch_);
    offer(second, {{sha1(base_), sha1(edited_), patch_.size()}});
    return second;
  }
  std::string installed() const { return testsupport::readFile(component() / "lib/modules"); }
  bool executable() const {
    std::error_code ec;
    return fs.status(component() / "lib/modules", ec).permissions == 1;
  }
  // Requests for the content's raw or LZMA copy, not its patch or chunk index.
  int downloads() const {
    const std::string content = sha1(edited_);
    return server.requestsFor(content) - server.requestsFor(content + ".from-") -
           server.requestsFor(content + ".zchunks");
  }

  std::string base_;
  std::string edited_;
  std::string patch_;
};

TEST_F(PatchUpdate, ThePatchCrossesInsteadOfTheDownload) {
  for (const bool lzma : {false, true}) {
    SCOPED_TRACE(lzma ? "LZMA copies" : "raw copies");
    std::error_code ec;
    fs.recursive_remove(component(), ec);
    const UpdateEntry second = installThenPublish(lzma);
    const long long before = server.bytesFor(sha1(edited_));
    ASSERT_TRUE(run(second));
    EXPECT_EQ(installed(), edited_);
    EXPECT_TRUE(executable());
    EXPECT_EQ(downloads(), 0);
    EXPECT_EQ(server.bytesFor(sha1(edited_)) - before, static_cast<long long>(patch_.size()));
    EXPECT_LT(patch_.size(), edited_.size() / 20);
    EXPECT_TRUE(logged("Applying the patch"));
    EXPECT_FALSE(fs.exists(staging(), ec));
  }
}

// A release two back: the hints offer patches from every base they know; the one from the
// installed version is taken.
TEST_F(PatchUpdate, APatchFromTwoReleasesBackIsTakenFromThatBase) {
  const std::string middle = edited_ + "the second release";
  ASSERT_TRUE(run(server.publish("1", items(base_))));
  const UpdateEntry third = server.publish("3", items(edited_));
  const std::string fromBase = patchFrom(base_, edited_);
  const std::string fromMiddle = patchFrom(middle, edited_);
  server.addBlob(patchName(edited_, base_), fromBase);
  server.addBlob(patchName(edited_, middle), fromMiddle);
  offer(third, {{sha1(middle), sha1(edited_), fromMiddle.size()}, {sha1(base_), sha1(edited_), fromBase.size()}});
  ASSERT_TRUE(run(third));
  EXPECT_EQ(installed(), edited_);
  EXPECT_EQ(server.requestsFor(patchName(edited_, base_)), 1);
  EXPECT_EQ(server.requestsFor(patchName(edited_, middle)), 0);
  EXPECT_EQ(downloads(), 0);
}

// No hints (404), or hints that do not read: every file is downloaded as before.
TEST_F(PatchUpdate, WithoutUsableHintsTheDownloadIsTaken) {
  for (const char* hints : {"", "not hints at all"}) {
    SCOPED_TRACE(hints);
    const std::string version = *hints == '\0' ? "2" : "3";
    std::error_code ec;
    fs.recursive_remove(component(), ec);
    ASSERT_TRUE(run(server.publish("1", items(base_))));
    const UpdateEntry second = server.publish(version, items(edited_));
    if (*hints != '\0') {
      const std::string manifest = second.releaseManifestUrl.substr(second.releaseManifestUrl.rfind("/blobs/") + 7);
      server.addBlob(patches::hintsOf(manifest), hints);
    }
    const int before = downloads();
    ASSERT_TRUE(run(second));
    EXPECT_EQ(installed(), edited_);
    EXPECT_EQ(downloads() - before, 1);
  }
  EXPECT_TRUE(logged("cannot be used"));
}

// Every lie of a patch or its hint falls back to the download once: the release, exactly.
TEST_F(PatchUpdate, EveryHostilePatchFallsBackOnceToTheDownload) {
  struct Served {
    testsupport::ReleaseServer& server;
    const std::string& base;
    const std::string& edited;
    const std::string& name;
    const std::string& patch;  // the true one
  };
  struct Case {
    const char* name;
    // Serves what the case serves at the patch's name and returns the size its hint states.
    std::function<std::uint64_t(const Served&)> serve;
    const char* logLine;
  };
  // The first case comes first: nothing is served at the patch's name yet.
  const Case cases[] = {
      {"a patch the hints list and the server lacks", [](const Served& t) { return std::uint64_t{t.patch.size()}; },
       "HTTP status 404"},
      {"a patch for another base",
       [](const Served& t) {
         // From a base close to the target: its edits are copies of bytes the installed
         // file lacks.
         std::string other = t.edited;
         other[0] ^= 1;
         const std::string wrong = patchFrom(other, t.edited);
         t.server.addBlob(t.name, wrong);
         return std::uint64_t{wrong.size()};
       },
       "the patch does not decode"},
      {"damaged bytes",
       [](const Served& t) {
         std::string damaged = t.patch;
         damaged[damaged.size() / 2] ^= 0x20;
         t.server.addBlob(t.name, damaged);
         return std::uint64_t{t.patch.size()};
       },
       "the patch does not decode"},
      {"a patch longer than its hint states",
       [](const Served& t) {
         t.server.addBlob(t.name, t.patch);
         return std::uint64_t{t.patch.size() - 100};
       },
       "more than the"},
      {"a hint that states more bytes than the patch has",
       [](const Served& t) {
         t.server.addBlob(t.name, t.patch);
         return std::uint64_t{t.patch.size() + 100};
       },
       "bytes asked for"},
      {"a patch to other bytes",
       [](const Served& t) {
         const std::string wrong = patchFrom(t.base, t.edited.substr(1) + "!");
         t.server.addBlob(t.name, wrong);
         return std::uint64_t{wrong.size()};
       },
       "do not match their SHA-1"},
      {"a bomb: a frame that states no size and decodes to 64 MiB",
       [](const Served& t) {
         const std::string zeros(64u << 20, '\0');
         std::string bomb(ZSTD_compressBound(zeros.size()), '\0');
         ZSTD_CCtx* cctx = ZSTD_createCCtx();
         ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);  // no size in its header
         bomb.resize(ZSTD_compress2(cctx, bomb.data(), bomb.size(), zeros.data(), zeros.size()));
         ZSTD_freeCCtx(cctx);
         t.server.addBlob(t.name, bomb);
         return std::uint64_t{bomb.size()};
       },
       "does not state its size"},
      {"a bomb that states the target's size",
       [](const Served& t) {
         // The true frame header, then blocks of a frame of 64 MiB of zeros.
         const std::string zeros(64u << 20, '\0');
         std::string frame(ZSTD_compressBound(zeros.size()), '\0');
         frame.resize(ZSTD_compress(frame.data(), frame.size(), zeros.data(), zeros.size(), 1));
         const std::size_t ownHeader = ZSTD_frameHeaderSize(frame.data(), frame.size());
         const std::size_t trueHeader = ZSTD_frameHeaderSize(t.patch.data(), t.patch.size());
         const std::string bomb = t.patch.substr(0, trueHeader) + frame.substr(ownHeader);
         t.server.addBlob(t.name, bomb);
         return std::uint64_t{bomb.size()};
       },
       "the patch does not decode"},
  };
  const UpdateEntry first = server.publish("1", items(base_));
  const UpdateEntry second = server.publish("2", items(edited_));
  const std::string truePatch = patchFrom(base_, edited_);
  const std::string name = patchName(edited_, base_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs.recursive_remove(component(), ec);
    ASSERT_TRUE(run(first));
    offer(second, {{sha1(base_), sha1(edited_), c.serve({server, base_, edited_, name, truePatch})}});
    const int before = downloads();
    const int warnings = countLogged("is downloaded instead");
    ASSERT_TRUE(run(second));
    EXPECT_EQ(installed(), edited_);
    EXPECT_TRUE(executable());
    EXPECT_EQ(downloads() - before, 1);
    EXPECT_EQ(countLogged("is downloaded instead") - warnings, 1);
    EXPECT_TRUE(logged(c.logLine)) << c.logLine;
  }
}

// A patch is resumed as any large download: killed halfway, the next run asks only for the
// rest and decodes what was kept. A server that ignores Range sends it whole again.
TEST_F(PatchUpdate, APatchKilledHalfwayGoesOnWhereItStopped) {
  // A patch of 2 MiB: two thirds of the file are new.
  std::string target = base_;
  target.replace(target.size() / 3, 2 << 20, testsupport::pseudoRandomBytes(2 << 20, 42));
  ASSERT_TRUE(run(server.publish("1", items(base_))));
  const UpdateEntry second = server.publish("2", items(target));
  const std::string patch = patchFrom(base_, target);
  ASSERT_GT(patch.size(), 2u << 20);
  const std::string name = patchName(target, base_);
  server.addBlob(name, patch);
  offer(second, {{sha1(base_), sha1(target), patch.size()}});
  server.throttle(sha1(target), 2 << 20);
  const auto part = staging() / (sha1(target) + ".zpatch.part");
  std::error_code ec;
  fs.recursive_mkdir(dir / "out", ec);
  testsupport::ChildProcess killed(
      std::vector<std::string>{UPDATE_RUNNER, second.releaseManifestUrl, second.releaseManifestSha1, second.versionName,
                               component().toUnixyPath(), staging().toUnixyPath()},
      {}, (dir / "out").toUnixyPath());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  const auto size = [&] {
    std::error_code e;
    const std::uint64_t n = fs.file_size(part, e);
    return e ? 0 : n;
  };
  while (killed.running() && size() < patch.size() / 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(killed.running()) << "the run ended before it could be killed: " << killed.errors();
  killed.kill();
  const std::uint64_t kept = size();
  ASSERT_GT(kept, 0u);
  const long long before = server.bytesFor(name);
  ASSERT_TRUE(run(second));
  EXPECT_EQ(installed(), target);
  EXPECT_EQ(downloads(), 0);
  EXPECT_LE(server.bytesFor(name) - before, static_cast<long long>(patch.size() * 6 / 10));
  EXPECT_EQ(server.rangeStartsFor(name), std::vector<std::uint64_t>{kept});
  EXPECT_FALSE(fs.exists(staging(), ec));
}

// What a killed run kept of a patch is taken only as the server and the bytes allow: a server
// that ignores Range sends the patch whole and it starts over; a kept part of other bytes is
// dropped and the patch fetched whole.
TEST_F(PatchUpdate, AKeptPatchPartIsTakenOnlyWhenItHolds) {
  using Server = testsupport::ReleaseServer;
  std::string target = base_;
  target.replace(target.size() / 3, 2 << 20, testsupport::pseudoRandomBytes(2 << 20, 43));
  const UpdateEntry first = server.publish("1", items(base_));
  const UpdateEntry second = server.publish("2", items(target));
  const std::string patch = patchFrom(base_, target);
  const std::string name = patchName(target, base_);
  server.addBlob(name, patch);
  offer(second, {{sha1(base_), sha1(target), patch.size()}});
  struct Case {
    const char* name;
    Server::RangeAnswer ranges;
    std::string kept;
    long long patchBytes;  // served for the patch
    int downloads;         // of the content itself
    const char* logLine;
  };
  const Case cases[] = {
      {"Range ignored", Server::RangeAnswer::Ignored, patch.substr(0, patch.size() / 2),
       static_cast<long long>(patch.size()), 0, "starts over"},
      {"a part of other bytes", Server::RangeAnswer::Honoured, std::string(patch.size() / 2, 'w'),
       static_cast<long long>(patch.size()), 0, "cannot be used; it is downloaded whole"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs.recursive_remove(component(), ec);
    server.answerRanges(Server::RangeAnswer::Honoured);
    ASSERT_TRUE(run(first));
    fs.recursive_mkdir(staging(), ec);
    ASSERT_EQ(::chmod(staging().toUnixyPath().c_str(), 0700), 0);
    testsupport::writeFile(staging() / (sha1(target) + ".zpatch.part"), c.kept);
    server.answerRanges(c.ranges);
    const long long before = server.bytesFor(name);
    const int downloadsBefore = server.requestsAt("/blobs/" + sha1(target));
    ASSERT_TRUE(run(second));
    EXPECT_EQ(installed(), target);
    EXPECT_EQ(server.bytesFor(name) - before, c.patchBytes);
    EXPECT_EQ(server.requestsAt("/blobs/" + sha1(target)) - downloadsBefore, c.downloads);
    EXPECT_TRUE(logged(c.logLine)) << c.logLine;
  }
}

// The release manifest crosses as a patch from the one kept with the installed version, as
// the hints offer it; every way that patch can fail fetches the manifest whole, once.
class ManifestPatch : public PatchUpdate {
 protected:
  static std::string nameOf(const UpdateEntry& e) {
    return e.releaseManifestUrl.substr(e.releaseManifestUrl.rfind("/blobs/") + 7);
  }
  std::string keptManifest() const { return testsupport::readFile(dir / ".component.manifest"); }
};

TEST_F(ManifestPatch, TheManifestCrossesAsAPatchFromTheKeptOne) {
  const UpdateEntry first = server.publish("1", items(base_));
  ASSERT_TRUE(run(first));
  EXPECT_EQ(keptManifest(), server.blob(nameOf(first)));
  const UpdateEntry second = server.publish("2", items(edited_));
  const std::string patch = patchFrom(server.blob(nameOf(first)), server.blob(nameOf(second)));
  server.addBlob(patches::patchOf(nameOf(second), sha1(server.blob(nameOf(first)))), patch);
  offer(second, {{sha1(server.blob(nameOf(first))), second.releaseManifestSha1, patch.size()}});
  ASSERT_TRUE(run(second));
  EXPECT_EQ(installed(), edited_);
  EXPECT_EQ(server.requestsAt("/blobs/" + nameOf(second)), 0);
  EXPECT_EQ(keptManifest(), server.blob(nameOf(second)));
  EXPECT_TRUE(logged("came as a patch"));
  // Once there, the same release asks for nothing but its hints and its manifest's patch.
  ASSERT_TRUE(run(second));
  EXPECT_EQ(server.requestsAt("/blobs/" + nameOf(second)), 0);
}

TEST_F(ManifestPatch, EveryFailureOfItsPatchFetchesTheManifestWhole) {
  struct Case {
    const char* name;
    // Given the true patch: what is served, and the size the hint states.
    std::function<std::pair<std::string, std::uint64_t>(const std::string&)> spoil;
    const char* why;
  };
  const Case cases[] = {
      {"missing",
       [](const std::string& p) {
         return std::pair{std::string(), p.size()};
       },
       "HTTP status 404"},
      {"damaged",
       [](const std::string& p) {
         std::string d = p;
         d[d.size() / 2] ^= 0x11;
         return std::pair{d, p.size()};
       },
       "the patch"},
      {"longer than stated",
       [](const std::string& p) {
         return std::pair{p, p.size() - 10};
       },
       "longer than its hint"},
      {"to other bytes",
       [](const std::string& p) {
         return std::pair{patchFrom("an unrelated base", std::string(p.size() * 4, 'z')), p.size()};
       },
       "the patch"},
  };
  const UpdateEntry first = server.publish("1", items(base_));
  const UpdateEntry second = server.publish("2", items(edited_));
  const std::string base = server.blob(nameOf(first));
  const std::string truePatch = patchFrom(base, server.blob(nameOf(second)));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs.recursive_remove(component(), ec);
    ASSERT_TRUE(run(first));
    const auto [served, stated] = c.spoil(truePatch);
    if (!served.empty()) server.addBlob(patches::patchOf(nameOf(second), sha1(base)), served);
    offer(second, {{sha1(base), second.releaseManifestSha1, stated}});
    const int before = server.requestsAt("/blobs/" + nameOf(second));
    ASSERT_TRUE(run(second));
    EXPECT_EQ(installed(), edited_);
    EXPECT_EQ(server.requestsAt("/blobs/" + nameOf(second)) - before, 1);
    EXPECT_EQ(keptManifest(), server.blob(nameOf(second)));
    EXPECT_TRUE(logged(c.why)) << c.why;
  }
  EXPECT_EQ(countLogged("the manifest is downloaded whole"), 4);
}

// The kept manifest is a base only when it is ours: one another user put there, or a link to
// the manifest elsewhere, is neither taken as the manifest nor patched from.
TEST_F(ManifestPatch, AKeptManifestThatIsNotOursIsNeverUsed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to give a file to another user";
  const UpdateEntry first = server.publish("1", items(base_));
  const UpdateEntry second = server.publish("2", items(edited_));
  const std::string patch = patchFrom(server.blob(nameOf(first)), server.blob(nameOf(second)));
  server.addBlob(patches::patchOf(nameOf(second), sha1(server.blob(nameOf(first)))), patch);
  offer(second, {{sha1(server.blob(nameOf(first))), second.releaseManifestSha1, patch.size()}});
  const auto kept = dir / ".component.manifest";
  for (const bool link : {false, true}) {
    SCOPED_TRACE(link ? "a link" : "another user's");
    std::error_code ec;
    fs.recursive_remove(component(), ec);
    ASSERT_TRUE(run(first));
    fs.remove(kept, ec);
    if (link) {
      testsupport::writeFile(dir / "elsewhere", server.blob(nameOf(first)));
      ASSERT_EQ(::symlink((dir / "elsewhere").toUnixyPath().c_str(), kept.toUnixyPath().c_str()), 0);
    } else {
      testsupport::writeFile(kept, server.blob(nameOf(first)));
      ASSERT_EQ(::chown(kept.toUnixyPath().c_str(), 65534, 65534), 0);
    }
    const int before = server.requestsAt("/blobs/" + nameOf(second));
    const int patchesBefore = server.requestsFor(".zpatch");
    ASSERT_TRUE(run(second));
    EXPECT_EQ(installed(), edited_);
    EXPECT_EQ(server.requestsAt("/blobs/" + nameOf(second)) - before, 1);
    EXPECT_EQ(server.requestsFor(".zpatch") - patchesBefore, 0);
    if (link) {
      EXPECT_EQ(testsupport::readFile(dir / "elsewhere"), server.blob(nameOf(first))) << "written through the link";
    }
  }
}

}  // namespace
