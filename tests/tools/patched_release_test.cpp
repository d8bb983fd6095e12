// tessel's patches as a release engineer meets them: made from a component's earlier
// releases, offered by the release's hints only where smaller than every other copy,
// applied back to their bases, made again byte for byte, checked by verify and kept or
// collected by gc with their ends.
#include <gtest/gtest.h>

#include <zstd.h>

#include <functional>
#include <map>
#include <regex>

#include "codec/sha1.h"
#include "fs/posix_filesystem.h"
#include "lzma_streams.h"
#include "patches/patch_decoder.h"
#include "patches/patch_hints.h"
#include "tessel_fixture.h"

namespace {

using toolstest::exists;

std::string text(std::size_t lines, unsigned seed) {
  std::string out;
  for (std::size_t i = 0; i < lines; ++i) out += "line " + std::to_string(i * seed) + " of the release notes\n";
  return out;
}

class PatchedRelease : public toolstest::Tessel {
 protected:
  // Three releases of the launcher core, each published before the next is made.
  void SetUp() override {
    Tessel::SetUp();
    big_ = testsupport::pseudoRandomBytes(600000, 1);
    write("big.bin", big_);
    write("notes.txt", text(2000, 1));
    write("same.txt", "unchanged");
    write("replaced.bin", testsupport::pseudoRandomBytes(50000, 2));
    urls_.push_back(releaseAndPublish("1"));
    big_.replace(300000, 4000, testsupport::pseudoRandomBytes(4000, 3));
    write("big.bin", big_);
    write("notes.txt", text(2000, 1) + "one more line\n");
    write("replaced.bin",
          testsupport::pseudoRandomBytes(50000, 4));  // nothing in common with before: no patch is smaller
    urls_.push_back(releaseAndPublish("2"));
    big_.replace(100000, 3000, testsupport::pseudoRandomBytes(3000, 5));
    write("big.bin", big_);
    urls_.push_back(releaseAndPublish("3"));
  }

  void write(const std::string& name, const std::string& bytes) { testsupport::writeFile(at("release") / name, bytes); }
  std::string releaseAndPublish(const std::string& version, const std::vector<std::string>& more = {}) {
    std::vector<std::string> args{"--component", "launcher-core", "--product-url", toolstest::productUrl};
    args.insert(args.end(), more.begin(), more.end());
    const std::string url = release("release", args);
    const auto run = publish(url, version);
    EXPECT_EQ(run.status, 0) << run.err;
    return url;
  }
  std::string treeFile(const std::string& url) { return url.substr(url.rfind('/', url.rfind('/') - 1) + 1); }
  std::string sha1Of(const std::string& url) { return url.substr(url.rfind('/') + 1, 40); }
  patches::Hints hintsOf(const std::string& url) {
    std::string error;
    const auto hints = patches::parseHints(testsupport::readFile(dist() / patches::hintsOf(treeFile(url))), error);
    EXPECT_TRUE(hints) << error;
    return hints.value_or(patches::Hints{});
  }
  std::string rawSha1(const std::string& url, const std::string& path) {
    return manifestAt(url).files.at(path).downloads.at("raw").sha1;
  }
  // What `patch` gives applied to `base`, or "refused".
  static std::string applied(const std::string& base, const std::string& patch, std::uint64_t size) {
    std::string out;
    patches::PatchDecoder decoder(base, size, [&](std::string_view b) {
      out.append(b);
      return true;
    });
    return decoder.write(patch) && decoder.finish() ? out : "refused";
  }
  std::map<std::string, std::string> treeBytes() {
    std::map<std::string, std::string> out;
    for (const char* folder : {"blobs", "manifests"}) {
      const auto dir = posix.open_directory(dist() / folder, ec);
      std::string name;
      while (dir && dir->advance(ec, name))
        out[std::string(folder) + "/" + name] = testsupport::readFile(dist() / folder / name);
    }
    return out;
  }

  brelin::filesystem::posix_filesystem posix;
  std::error_code ec;
  std::string big_;
  std::vector<std::string> urls_;
};

TEST_F(PatchedRelease, PatchesFromTheEarlierReleasesGiveTheNewContent) {
  const std::string v1 = rawSha1(urls_[0], "big.bin");
  const std::string v2 = rawSha1(urls_[1], "big.bin");
  const std::string v3 = rawSha1(urls_[2], "big.bin");
  const patches::Hints hints = hintsOf(urls_[2]);
  struct Row {
    std::string base;
    std::string target;
    std::string path;
  };
  // From the release before and from two releases back; a content is patched from the
  // version at its own path, never from another path's.
  for (const Row& row : {Row{v2, v3, "big.bin"}, Row{v1, v3, "big.bin"}}) {
    const patches::PatchOffer* offer = hints.patch(row.base, row.target);
    ASSERT_NE(offer, nullptr) << row.path << " from " << row.base;
    const std::string patch = testsupport::readFile(dist() / patches::patchOf("blobs/" + row.target, row.base));
    EXPECT_EQ(patch.size(), offer->size);
    EXPECT_LT(patch.size(), 12000u);
    EXPECT_TRUE(applied(testsupport::readFile(dist() / "blobs" / row.base), patch, big_.size()) == big_);
  }
  // Release 2: its notes grew by a line (a patch); the replaced file has nothing in common
  // with before, and the unchanged file needs nothing.
  const patches::Hints second = hintsOf(urls_[1]);
  EXPECT_NE(second.patch(rawSha1(urls_[0], "notes.txt"), rawSha1(urls_[1], "notes.txt")), nullptr);
  EXPECT_EQ(second.patch(rawSha1(urls_[0], "replaced.bin"), rawSha1(urls_[1], "replaced.bin")), nullptr);
  EXPECT_FALSE(exists(
      dist() / patches::patchOf("blobs/" + rawSha1(urls_[1], "replaced.bin"), rawSha1(urls_[0], "replaced.bin"))));
  EXPECT_EQ(second.patches.size(), 3u);  // notes.txt, big.bin and the release manifest from release 1

  // The release manifest crosses as a patch from either earlier manifest, or as a zstd copy.
  const std::string manifest = testsupport::readFile(dist() / treeFile(urls_[2]));
  for (const std::string& earlier : {urls_[0], urls_[1]}) {
    const patches::PatchOffer* offer = hints.patch(sha1Of(earlier), sha1Of(urls_[2]));
    ASSERT_NE(offer, nullptr);
    const std::string patch = testsupport::readFile(dist() / patches::patchOf(treeFile(urls_[2]), sha1Of(earlier)));
    EXPECT_EQ(patch.size(), offer->size);
    EXPECT_EQ(applied(testsupport::readFile(dist() / treeFile(earlier)), patch, manifest.size()), manifest);
  }
  const patches::CopyOffer* copy = hints.zstdCopy(sha1Of(urls_[2]));
  ASSERT_NE(copy, nullptr);
  const std::string packed = testsupport::readFile(dist() / patches::zstdCopyOf(treeFile(urls_[2])));
  EXPECT_EQ(packed.size(), copy->size);
  std::string decoded(manifest.size(), '\0');
  EXPECT_EQ(ZSTD_decompress(decoded.data(), decoded.size(), packed.data(), packed.size()), manifest.size());
  EXPECT_EQ(decoded, manifest);

  // The release manifest itself is as before: nothing in it names a patch.
  EXPECT_EQ(manifest.find("zpatch"), std::string::npos);
  const auto run = verify();
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_NE(run.out.find("0 problems, 0 orphans"), std::string::npos) << run.out;
}

TEST_F(PatchedRelease, OnlyAsManyEarlierReleasesAsAskedAndNoneWithoutAComponent) {
  big_.replace(200000, 1000, testsupport::pseudoRandomBytes(1000, 6));
  write("big.bin", big_);
  const std::string one = releaseAndPublish("4", {"--patches", "1"});
  const patches::Hints hints = hintsOf(one);
  EXPECT_EQ(hints.patches.size(), 2u);  // big.bin and the manifest, from release 3 only
  EXPECT_NE(hints.patch(rawSha1(urls_[2], "big.bin"), rawSha1(one, "big.bin")), nullptr);

  write("big.bin", big_ + "x");
  const std::string none = release("release");
  EXPECT_FALSE(exists(dist() / patches::hintsOf(treeFile(none))));
  EXPECT_NE(lastRelease_.err.find("0 patches offered"), std::string::npos) << lastRelease_.err;
}

TEST_F(PatchedRelease, MadeAgainByteForByte) {
  const auto before = treeBytes();
  EXPECT_EQ(release("release", {"--component", "launcher-core", "--product-url", toolstest::productUrl}), urls_[2]);
  EXPECT_NE(lastRelease_.err.find("; 0 made)"), std::string::npos) << lastRelease_.err;  // reused, not made again
  EXPECT_TRUE(treeBytes() == before);

  // A patch damaged in the tree is not reused: it is made again, as it was.
  const std::string name = patches::patchOf("blobs/" + rawSha1(urls_[2], "big.bin"), rawSha1(urls_[1], "big.bin"));
  std::string damaged = before.at(name);
  damaged[damaged.size() / 2] = static_cast<char>(damaged[damaged.size() / 2] ^ 1);
  testsupport::writeFile(dist() / name, damaged);
  release("release", {"--component", "launcher-core", "--product-url", toolstest::productUrl});
  EXPECT_NE(lastRelease_.err.find("; 1 made)"), std::string::npos) << lastRelease_.err;
  EXPECT_TRUE(treeBytes() == before);
}

TEST_F(PatchedRelease, VerifyAppliesEachAndGcKeepsThoseWhoseEndsAreInUse) {
  const std::string v1 = rawSha1(urls_[0], "big.bin");
  const std::string v2 = rawSha1(urls_[1], "big.bin");
  const std::string v3 = rawSha1(urls_[2], "big.bin");
  const std::string fromOne = patches::patchOf("blobs/" + v3, v1);
  const std::string fromTwo = patches::patchOf("blobs/" + v3, v2);
  const toolstest::Damage damages[] = {
      {"a flipped byte", fromTwo, [](std::string& b) { b[b.size() / 2] = static_cast<char>(b[b.size() / 2] ^ 1); },
       "does not give"},
      {"a cut patch", fromTwo, [](std::string& b) { b.resize(b.size() - 1); }, "bytes, not"},
      {"damaged hints", patches::hintsOf(treeFile(urls_[2])), [](std::string& b) { b[3] = 'X'; },
       "does not start with"},
      {"a damaged zstd copy", patches::zstdCopyOf(treeFile(urls_[2])),
       [](std::string& b) { b[b.size() / 2] = static_cast<char>(b[b.size() / 2] ^ 1); }, "does not decode"},
  };
  for (const toolstest::Damage& d : damages) {
    SCOPED_TRACE(d.name);
    const std::string good = testsupport::readFile(dist() / d.file);
    std::string bad = good;
    d.change(bad);
    testsupport::writeFile(dist() / d.file, bad);
    const auto run = verify();
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find(d.problem), std::string::npos) << run.out;
    testsupport::writeFile(dist() / d.file, good);
  }
  ASSERT_EQ(::unlink((dist() / fromTwo).toUnixyPath().c_str()), 0);
  const auto missing = verify();
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.out.find(fromTwo + " is missing"), std::string::npos) << missing.out;

  // Once release 1 is no longer offered, its contents go, and so do the patches from them;
  // the patches between what stays stay, and verify finds nothing missing.
  release("release", {"--component", "launcher-core", "--product-url", toolstest::productUrl});  // made again
  ASSERT_EQ(tessel({"prune", dist().toUnixyPath(), "--keep", "2", "--product-url", toolstest::productUrl}).status, 0);
  const auto gc = tessel({"gc", dist().toUnixyPath(), "--grace", "0"});
  EXPECT_EQ(gc.status, 0) << gc.err;
  EXPECT_FALSE(exists(dist() / fromOne));
  EXPECT_FALSE(exists(dist() / "blobs" / v1));
  EXPECT_FALSE(exists(dist() / patches::patchOf(treeFile(urls_[2]), sha1Of(urls_[0]))));
  EXPECT_TRUE(exists(dist() / fromTwo));
  EXPECT_TRUE(exists(dist() / patches::patchOf(treeFile(urls_[2]), sha1Of(urls_[1]))));
  EXPECT_TRUE(exists(dist() / patches::hintsOf(treeFile(urls_[2]))));
  const auto run = verify();
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_NE(run.out.find("0 problems, 0 orphans"), std::string::npos) << run.out;
}

}  // namespace
