// tessel as a release engineer runs it: real folders, real processes, the tree on disk.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <regex>

#include "codec/lzma_decoder.h"
#include "codec/sha1.h"
#include "lzma_streams.h"
#include "reflection/json.h"
#include "tessel/manifests.h"
#include "tessel/release.h"
#include "tessel_fixture.h"

namespace {

using brelin::filesystem::path;
using toolstest::exists;
using toolstest::Tessel;
using toolstest::ToolRun;

// Unpacks a whole LZMA stream in memory. Both write and finish must succeed; otherwise the text
// returned in place of the content makes the caller's comparison fail and shows why.
std::string decoded(const std::string& stream) {
  std::string out;
  // The sink appends to out by reference, so out is declared before the decoder and outlives it.
  LZMADecoder decoder([&](std::string_view chunk) {
    out.append(chunk);
    return true;
  });
  if (!decoder.write(stream) || !decoder.finish()) return "(does not decode)";
  return out;
}

// Releases one folder into the same tree under each LZMA mode, then twice more to see that nothing
// new is stored. The manifest has 7 entries: the folders bin and empty, the files bin/java, copy,
// noise and nothing, and the link java. The release folder itself is not one.
TEST_F(Tessel, ReleaseStoresEveryContentOnceAndTheLauncherReadsIt) {
  const std::string text(300000, 'a');
  // Random bytes do not compress, which is what sets auto apart from always below; the fixed seed
  // gives the same bytes in each run.
  const std::string noise = testsupport::pseudoRandomBytes(200000, 7);
  folder("release/bin");
  folder("release/empty");
  testsupport::writeFile(at("release/bin/java"), text);
  ::chmod(at("release/bin/java").toUnixyPath().c_str(), 0755);
  // The same bytes as bin/java but without the execute permission: the two share a blob, while
  // executable is kept per entry.
  testsupport::writeFile(at("release/copy"), text);
  testsupport::writeFile(at("release/noise"), noise);
  testsupport::writeFile(at("release/nothing"), "");
  ASSERT_EQ(::symlink("bin/java", at("release/java").toUnixyPath().c_str()), 0);

  for (const char* mode : {"auto", "always", "never"}) {
    const std::string url = release("release", {"--lzma", mode});
    const tessel::ReleaseManifest m = manifestAt(url);
    ASSERT_EQ(m.files.size(), 7u) << mode;
    EXPECT_EQ(m.files.at("bin").type, tessel::SourceType::Directory);
    EXPECT_EQ(m.files.at("empty").type, tessel::SourceType::Directory);
    EXPECT_EQ(m.files.at("java").type, tessel::SourceType::Link);
    EXPECT_EQ(m.files.at("java").target, "bin/java");
    const tessel::SourceEntry& java = m.files.at("bin/java");
    EXPECT_TRUE(java.executable);
    EXPECT_FALSE(m.files.at("copy").executable);
    EXPECT_EQ(java.downloads.at("raw").sha1, sha1(text));
    // Blobs are addressed by the SHA-1 of their bytes, which is how equal files come to share one.
    EXPECT_EQ(java.downloads.at("raw").url, toolstest::base + "/blobs/" + sha1(text));
    EXPECT_EQ(blob(java.downloads.at("raw")), text);
    // An empty file still has a raw download, the blob of zero bytes.
    EXPECT_EQ(m.files.at("nothing").downloads.at("raw").sha1, sha1(""));
    // Compressible contents get an LZMA copy unless told otherwise; noise only when told to.
    const std::string m1 = mode;
    EXPECT_EQ(java.downloads.count("lzma"), m1 == "never" ? 0u : 1u) << mode;
    EXPECT_EQ(m.files.at("noise").downloads.count("lzma"), m1 == "always" ? 1u : 0u) << mode;
    for (const auto& [name, entry] : m.files) {
      // Folders, links and files without a packed copy are passed over here.
      const auto lzma = entry.downloads.find("lzma");
      if (lzma == entry.downloads.end()) continue;
      const std::string packed = blob(lzma->second);
      // The SHA-1 and size listed for an LZMA copy are those of the packed bytes, not of the file;
      // only decoding ties the copy to the raw content.
      EXPECT_EQ(sha1(packed), lzma->second.sha1) << name;
      EXPECT_EQ(packed.size(), lzma->second.size) << name;
      EXPECT_EQ(decoded(packed), blob(entry.downloads.at("raw"))) << name;
    }
    EXPECT_TRUE(
        tessel::release::fromTesselManifestContents(testsupport::readFile(dist() / url.substr(url.find("manifests/"))))
            .valid);
  }
  EXPECT_NE(lastRelease_.err.find("peak memory"), std::string::npos) << lastRelease_.err;

  // Nothing is left behind but the tree itself; the same release again stores nothing new.
  const std::string again = release("release", {"--lzma", "auto"});
  EXPECT_NE(lastRelease_.err.find("0 stored, 0 LZMA copies made"), std::string::npos) << lastRelease_.err;
  // The manifest's URL comes from its contents, so an equal URL means an equal manifest. It also
  // shows that auto is what a release without --lzma does.
  EXPECT_EQ(release("release", {"--quiet"}), again);
  EXPECT_EQ(lastRelease_.err, "");
  // A dry run names what gc would remove, and a temporary left by a release would be among it.
  const ToolRun listed = tessel({"gc", dist().toUnixyPath(), "--dry-run"});
  EXPECT_EQ(listed.out.find(".tmp-"), std::string::npos) << listed.out;
}

// A blob that is in the tree under the right name but with the wrong bytes must be found by verify
// and written anew by the next release, so that a file of that name is not enough for a release to
// skip storing it.
TEST_F(Tessel, ADamagedBlobIsStoredAgain) {
  testsupport::writeFile(at("release/file"), std::string(5000, 'x'));
  const std::string url = release("release");
  const tessel::Downloadable raw = manifestAt(url).files.at("file").downloads.at("raw");
  const path blobFile = dist() / ("blobs/" + raw.sha1);
  testsupport::writeFile(blobFile, "cut short");
  ASSERT_EQ(publish(url, "1").status, 0);
  const ToolRun damaged = verify();
  EXPECT_EQ(damaged.status, 1);
  // One damaged blob gives two problems, its size and its SHA-1: "cut short" has 9 bytes where the
  // manifest lists 5000.
  EXPECT_NE(damaged.out.find("blobs/" + raw.sha1 + " has 9 bytes, not 5000"), std::string::npos) << damaged.out;
  EXPECT_NE(damaged.out.find("has the wrong SHA-1"), std::string::npos) << damaged.out;
  EXPECT_NE(damaged.out.find("2 problems,"), std::string::npos) << damaged.out;

  // The folder has not changed, so this release arrives at the same blob name and has to put the
  // content back under it.
  release("release");
  EXPECT_EQ(testsupport::readFile(blobFile), std::string(5000, 'x'));
  EXPECT_EQ(verify().status, 0);
}

// The scan must go through the whole folder and gather its problems before the output folder is
// made. The 50 sound files are there to be stored too early if it did not.
TEST_F(Tessel, EverythingACarelessFolderHoldsIsListedBeforeAnythingIsWritten) {
  for (int i = 0; i < 50; ++i)
    testsupport::writeFile(at("release/file" + std::to_string(i)), std::string(1000, 'a' + i % 26));
  folder("release/sub");
  // Opening a named pipe to read waits for a writer, so the scan has to tell it from a file
  // without opening it.
  ASSERT_EQ(::mkfifo(at("release/sub/pipe").toUnixyPath().c_str(), 0644), 0);
  // Seen from release/sub, two levels up is the test's own folder, just outside the release.
  ASSERT_EQ(::symlink("../../elsewhere", at("release/sub/out").toUnixyPath().c_str()), 0);
  ASSERT_EQ(::symlink("/etc/passwd", at("release/absolute").toUnixyPath().c_str()), 0);
  ASSERT_EQ(::symlink("loop", at("release/loop").toUnixyPath().c_str()), 0);
  // The byte 0xff occurs nowhere in UTF-8.
  testsupport::writeFile(at("release/bad\xff"), "x");
  testsupport::writeFile(at("release/line\nbreak"), "x");

  // Run through tessel() and not release(), which expects status 0.
  const ToolRun run =
      tessel({"release", at("release").toUnixyPath(), "--out", dist().toUnixyPath(), "--base-url", toolstest::base});
  EXPECT_EQ(run.status, 1);
  // Six problems for six bad entries, looked for in no particular order. The line break is printed
  // as an escape, so the message stays on one line.
  for (const char* problem : {"sub/pipe is a named pipe, not a file, folder or link",
                              "sub/out is a link out of the folder (to '../../elsewhere')",
                              "absolute is a link out of the folder (to '/etc/passwd')",
                              "loop is a link in a loop of links", "has a name that is not UTF-8",
                              "line\\nbreak has a control character in its name", "6 problems; nothing was written"}) {
    EXPECT_NE(run.err.find(problem), std::string::npos) << problem << "\n" << run.err;
  }
  EXPECT_EQ(run.out, "");
  EXPECT_FALSE(exists(dist()));
}

// A distribution's JDK: files and folders that link out of it (into /etc, say), and links
// inside what they lead to.
TEST_F(Tessel, FollowedLinksArePublishedAsWhatTheyLeadTo) {
  // This etc lies beside the release folder and plays the part of /etc, so the links below lead
  // out of the release but stay in the test's folder.
  folder("etc");
  folder("etc/security");
  testsupport::writeFile(at("etc/java.conf"), "conf");
  testsupport::writeFile(at("etc/security/cacerts"), "certificates");
  ::chmod(at("etc/security/cacerts").toUnixyPath().c_str(), 0755);
  ASSERT_EQ(::symlink("cacerts", at("etc/security/current").toUnixyPath().c_str()), 0);
  // Leaves etc/security, the folder that lib/security leads to, so following that link brings one
  // more to follow.
  ASSERT_EQ(::symlink(at("etc/java.conf").toUnixyPath().c_str(), at("etc/security/conf").toUnixyPath().c_str()), 0);
  folder("release/lib");
  testsupport::writeFile(at("release/lib/libjvm.so"), "jvm");
  ASSERT_EQ(::symlink(at("etc/java.conf").toUnixyPath().c_str(), at("release/java.conf").toUnixyPath().c_str()), 0);
  ASSERT_EQ(::symlink("../../etc/security", at("release/lib/security").toUnixyPath().c_str()), 0);
  // Stays inside the release, so it is no problem without the option and stays a link with it.
  ASSERT_EQ(::symlink("lib/libjvm.so", at("release/jvm").toUnixyPath().c_str()), 0);

  // Refused without the option, every link out named.
  ToolRun run =
      tessel({"release", at("release").toUnixyPath(), "--out", dist().toUnixyPath(), "--base-url", toolstest::base});
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("java.conf is a link out of the folder"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("lib/security is a link out of the folder (to '../../etc/security')"), std::string::npos)
      << run.err;
  // Only java.conf and lib/security count: a folder behind a link that is refused is not searched,
  // so its own link out is not reported.
  EXPECT_NE(run.err.find("2 problems; nothing was written"), std::string::npos) << run.err;

  const std::string url = release("release", {"--follow-links"});
  // The three are java.conf, lib/security and, found inside the latter, lib/security/conf.
  EXPECT_NE(lastRelease_.err.find("3 links followed"), std::string::npos) << lastRelease_.err;
  const tessel::ReleaseManifest m = manifestAt(url);
  EXPECT_EQ(m.files.at("java.conf").type, tessel::SourceType::File);
  EXPECT_EQ(blob(m.files.at("java.conf").downloads.at("raw")), "conf");
  EXPECT_EQ(m.files.at("lib/security").type, tessel::SourceType::Directory);
  EXPECT_EQ(blob(m.files.at("lib/security/cacerts").downloads.at("raw")), "certificates");
  // The permission comes from the file the link leads to, set on cacerts above.
  EXPECT_TRUE(m.files.at("lib/security/cacerts").executable);
  // A link that stays inside what a followed link leads to is still a link; one that
  // leaves it is followed in turn; one inside the folder is kept.
  EXPECT_EQ(m.files.at("lib/security/current").type, tessel::SourceType::Link);
  EXPECT_EQ(m.files.at("lib/security/current").target, "cacerts");
  EXPECT_EQ(blob(m.files.at("lib/security/conf").downloads.at("raw")), "conf");
  EXPECT_EQ(m.files.at("jvm").target, "lib/libjvm.so");
  EXPECT_TRUE(
      tessel::release::fromTesselManifestContents(testsupport::readFile(dist() / url.substr(url.find("manifests/"))))
          .valid);

  // Loops and links to nothing are refused all the same.
  folder("loops");
  // Leads from etc/security to etc, which holds security again, so following it would go round
  // forever. It is reported by its path in the release, lib/security/up.
  ASSERT_EQ(::symlink("..", at("etc/security/up").toUnixyPath().c_str()), 0);
  // a and b point at each other, and cycle enters that ring from the release.
  ASSERT_EQ(::symlink(at("loops/b").toUnixyPath().c_str(), at("loops/a").toUnixyPath().c_str()), 0);
  ASSERT_EQ(::symlink(at("loops/a").toUnixyPath().c_str(), at("loops/b").toUnixyPath().c_str()), 0);
  ASSERT_EQ(::symlink(at("loops/a").toUnixyPath().c_str(), at("release/cycle").toUnixyPath().c_str()), 0);
  ASSERT_EQ(::symlink(at("missing").toUnixyPath().c_str(), at("release/gone").toUnixyPath().c_str()), 0);
  // Leads to the folder that holds the release itself, and so back to this link.
  ASSERT_EQ(::symlink(dir_.str().c_str(), at("release/home").toUnixyPath().c_str()), 0);
  // Another output folder, because dist exists since the release above and could not show that
  // nothing was written.
  run = tessel({"release", at("release").toUnixyPath(), "--out", (dir_ / "dist2").toUnixyPath(), "--base-url",
                toolstest::base, "--follow-links"});
  EXPECT_EQ(run.status, 1);
  for (const std::string& problem :
       std::vector<std::string>{"lib/security/up is a link in a loop of links", "cycle is a link in a loop of links",
                                "gone is a link to nothing (to '" + at("missing").toUnixyPath() + "')",
                                "home is a link in a loop of links", "4 problems; nothing was written"}) {
    EXPECT_NE(run.err.find(problem), std::string::npos) << problem << "\n" << run.err;
  }
  EXPECT_FALSE(exists(dir_ / "dist2"));
}

// An unreadable file must be listed in the same run as the link out of the folder. File
// permissions do not stop root, so under root the program runs as another user, and otherwise the
// test takes the read permission from itself.
TEST_F(Tessel, AFileThatCannotBeReadIsListedWithTheOtherProblemsAsAnotherUser) {
  // Root reads everything: the release then runs as "nobody", in folders it may enter.
  const bool root = ::geteuid() == 0;
  // The other user must be able to pass through the test's folder to reach the program and the
  // release.
  ASSERT_EQ(::chmod(dir_.str().c_str(), 0755), 0);
  folder("out", 0777);
  folder("release/sub");
  for (int i = 0; i < 20; ++i)
    testsupport::writeFile(at("release/sub/file" + std::to_string(i)), std::string(20000, 'q'));
  testsupport::writeFile(at("release/secret"), "not for everybody");
  ASSERT_EQ(::symlink("/etc/passwd", at("release/out").toUnixyPath().c_str()), 0);
  // Under root the file stays readable to its owner, which the child is not; without root the
  // child is the owner, so the owner's permission has to go as well.
  ASSERT_EQ(::chmod(at("release/secret").toUnixyPath().c_str(), root ? 0600 : 0000), 0);
  const path out = at("out/dist");

  // A copy of the program, which "nobody" may run wherever the build folder lies.
  testsupport::writeFile(at("tessel"), testsupport::readFile(path::fromUnixyPath(TESSEL_TOOL)));
  // The copy was written as plain bytes and needs the execute permission set.
  ASSERT_EQ(::chmod(at("tessel").toUnixyPath().c_str(), 0755), 0);
  std::vector<std::string> argv{at("tessel").toUnixyPath(),
                                "release",
                                at("release").toUnixyPath(),
                                "--out",
                                out.toUnixyPath(),
                                "--base-url",
                                toolstest::base};
  // setpriv changes the user and group and then runs the rest of argv in their place. Without
  // --clear-groups the child would keep root's supplementary groups.
  if (root) argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  testsupport::ChildProcess child(argv, {}, at("scratch").toUnixyPath());
  ASSERT_EQ(child.wait(std::chrono::minutes(2)), 1) << child.errors();
  // Found in the same pass as the link: a second run would find nothing new.
  EXPECT_NE(child.errors().find("secret cannot be read: Permission denied"), std::string::npos) << child.errors();
  EXPECT_NE(child.errors().find("out is a link out of the folder"), std::string::npos) << child.errors();
  EXPECT_NE(child.errors().find("2 problems; nothing was written"), std::string::npos) << child.errors();
  EXPECT_FALSE(exists(out));
}

// Fills a file system of 512 KiB with a release, looks at what is left, enlarges it and runs the
// same release again.
TEST_F(Tessel, AFullDiskLeavesNoHalfWrittenFileAndTheNextRunCompletes) {
  // Being root is not enough, as a container may still refuse a mount namespace, so unshare is
  // tried first.
  if (::geteuid() != 0 || testsupport::runCommand({"unshare", "-m", "true"}).status != 0) {
    GTEST_SKIP() << "needs root to mount a small file system of its own";
  }
  for (int i = 0; i < 4; ++i) {
    // Four files of 300000 random bytes come to 1.2 MB, too much for 512 KiB but well within 8
    // MiB. The seeds differ, so no two files share a blob.
    testsupport::writeFile(at("release/noise" + std::to_string(i)), testsupport::pseudoRandomBytes(300000, 10 + i));
  }
  folder("small");
  // In a mount namespace of its own: the small file system goes away with the shell.
  const std::string small = at("small").toUnixyPath();
  const std::string release = std::string(TESSEL_TOOL) + " release " + at("release").toUnixyPath() + " --out " + small +
                              "/dist --base-url " + toolstest::base + " --quiet";
  // The output is read by its markers: the first release's messages and "full:" with its status,
  // the files left in dist, "roomier", then the second release and two dry runs of gc. A failed
  // mount exits with 9, before a release could write to the ordinary disk.
  const std::string script = "mount -t tmpfs -o size=512k tmpfs " + small + " || exit 9\n" + release +
                             " 2>&1; echo \"full: $?\"\n"
                             "find " +
                             small +
                             "/dist -type f | sort\n"
                             "echo roomier; mount -o remount,size=8m " +
                             small + "\n" + release + "; echo \"roomy: $?\"\n" + TESSEL_TOOL + " gc " + small +
                             "/dist --dry-run\n" + TESSEL_TOOL + " gc " + small + "/dist --dry-run --grace 0\n";
  const testsupport::CommandResult run = testsupport::runCommand({"unshare", "-m", "sh", "-c", script});
  // The script's status is that of its last command, the gc with --grace 0, or 9 if the mount
  // failed.
  ASSERT_EQ(run.status, 0) << run.output;
  const std::string& out = run.output;
  EXPECT_NE(out.find("full: 1"), std::string::npos) << out;
  EXPECT_NE(out.find("No space left on device"), std::string::npos) << out;
  EXPECT_NE(out.find("no release manifest was written"), std::string::npos) << out;
  // Cut at the marker, so that the files of the second, complete release do not count against the
  // first.
  const std::string listing = out.substr(0, out.find("roomier"));
  EXPECT_EQ(listing.find(".tmp-"), std::string::npos) << "a temporary was left behind:\n" << out;
  EXPECT_EQ(listing.find("/manifests/"), std::string::npos) << out;
  EXPECT_NE(out.find("roomy: 0"), std::string::npos) << out;
  // The release, not yet published, is kept for the grace period; past it, its four
  // contents with their chunked copies and indexes, and its manifest, go.
  EXPECT_NE(out.find("would remove 0 files"), std::string::npos) << out;
  // 4 contents with 3 files each, raw, chunked and index, make 12, and the manifest makes 13. The
  // dry run before this one removed nothing, so both saw the same tree.
  EXPECT_NE(out.find("would remove 13 files"), std::string::npos) << out;
}

// Twenty processes add a version each to one product manifest. If two of them read the same old
// manifest and each wrote its own, one entry would be lost and the count would fall below 20.
TEST_F(Tessel, TwentyPublishesAtOnceKeepTwentyEntries) {
  testsupport::writeFile(at("release/file"), "content");
  const std::string url = release("release");
  std::vector<std::unique_ptr<testsupport::ChildProcess>> children;
  for (int i = 0; i < 20; ++i) {
    // Each process gets a working folder of its own.
    const path scratch = at("scratch") / std::to_string(i);
    ASSERT_EQ(::mkdir(scratch.toUnixyPath().c_str(), 0755), 0);
    children.push_back(std::make_unique<testsupport::ChildProcess>(
        std::vector<std::string>{TESSEL_TOOL, "publish", dist().toUnixyPath(), "--component", "launcher-core",
                                 "--version", "1." + std::to_string(i), "--manifest", url, "--product-url",
                                 toolstest::productUrl},
        std::map<std::string, std::optional<std::string>>{}, scratch.toUnixyPath()));
  }
  // Waiting begins once all twenty are started, so that they run side by side.
  for (auto& child : children) EXPECT_EQ(child->wait(std::chrono::minutes(2)), 0) << child->errors();
  const auto product = tessel::readProductManifest(testsupport::readFile(productFile()));
  ASSERT_TRUE(product);
  // A set, so that a version entered twice cannot make up for a lost one.
  std::set<std::string> versions;
  for (const tessel::Release& r : product->at("launcher-core")) versions.insert(r.version.name);
  EXPECT_EQ(versions.size(), 20u);
  // Only the tree's own files are left: no temporary of any publish.
  const ToolRun gc = tessel({"gc", dist().toUnixyPath(), "--dry-run"});
  EXPECT_NE(gc.out.find("would remove 0 files"), std::string::npos) << gc.out;
}

// Publishing a version again with other contents would leave every player who has that
// version on the old contents, without a word; it takes --replace.
TEST_F(Tessel, AVersionPublishedAgainWithOtherContentsNeedsReplace) {
  testsupport::writeFile(at("release/file"), "first");
  const std::string first = release("release");
  // A rollout to 30 percent; publishing again without --progress must bring the same entry to 100.
  ASSERT_EQ(publish(first, "1.2", {"--progress", "30"}).status, 0);
  // The same release again: a new rollout.
  ToolRun run = publish(first, "1.2");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(
      tessel::readProductManifest(testsupport::readFile(productFile()))->at("launcher-core")[0].availability.progress,
      100);

  // New contents give a new manifest URL, which is how the second publish of 1.2 differs from the
  // first.
  testsupport::writeFile(at("release/file"), "second");
  const std::string second = release("release");
  const std::string before = testsupport::readFile(productFile());
  run = publish(second, "1.2");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("launcher-core 1.2 is published already with other contents (" + first +
                         "); publish another version, or give --replace"),
            std::string::npos)
      << run.err;
  // A refused publish leaves the product manifest as it was, byte for byte.
  EXPECT_EQ(testsupport::readFile(productFile()), before);

  run = publish(second, "1.2", {"--replace"});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto product = tessel::readProductManifest(testsupport::readFile(productFile()));
  // The entry for 1.2 is replaced; a second one beside it would make the size 2.
  ASSERT_EQ(product->at("launcher-core").size(), 1u);
  EXPECT_EQ(product->at("launcher-core")[0].manifest.url, second);
}

// The ledger tells gc what was listed when. A tree from before it had one keeps every
// release it holds for the grace period; a ledger that does not read stops what needs it.
TEST_F(Tessel, GcWithoutALedgerOrWithABrokenOneRemovesNothingListedLately) {
  testsupport::writeFile(at("release/file"), "content");
  const std::string url = release("release");
  const path ledger = dist() / ".tessel-ledger";
  ASSERT_TRUE(exists(ledger));
  // Whichever command starts the ledger counts what the tree holds as listed now.
  ASSERT_EQ(::unlink(ledger.toUnixyPath().c_str()), 0);
  testsupport::writeFile(at("release/file"), "other content");
  // This release starts the new ledger. It must enter the earlier release too, which it did not
  // make but finds in the tree, or that one would have no grace period.
  release("release");
  EXPECT_NE(testsupport::readFile(ledger).find(url.substr(url.find("manifests/"))), std::string::npos);
  // Removed once more, so that this time gc is the command that starts the ledger.
  ASSERT_EQ(::unlink(ledger.toUnixyPath().c_str()), 0);
  ToolRun gc = tessel({"gc", dist().toUnixyPath()});
  EXPECT_EQ(gc.status, 0) << gc.err;
  EXPECT_NE(gc.out.find("no ledger of what was published"), std::string::npos) << gc.out;
  EXPECT_NE(gc.out.find("removed 0 files"), std::string::npos) << gc.out;
  EXPECT_NE(testsupport::readFile(ledger).find(url.substr(url.find("manifests/"))), std::string::npos);

  // This parses as JSON, but the path it lists leads out of the tree, so the ledger must be
  // refused as a whole.
  testsupport::writeFile(ledger, R"({"listed": {"../outside.json": "2030-01-01T00:00:00Z"}})");
  // With --grace 0 and nothing published, a gc that went on in spite of the ledger would remove
  // both releases.
  gc = tessel({"gc", dist().toUnixyPath(), "--grace", "0"});
  EXPECT_EQ(gc.status, 1);
  EXPECT_NE(gc.err.find("is not a ledger of this tree"), std::string::npos) << gc.err;
  EXPECT_NE(gc.err.find("nothing was removed"), std::string::npos) << gc.err;
  const ToolRun published = publish(url, "1");
  EXPECT_EQ(published.status, 1);
  EXPECT_NE(published.err.find("nothing was published"), std::string::npos) << published.err;
  EXPECT_TRUE(exists(dist() / url.substr(url.find("manifests/"))));
}

// Releases and publishes beside prunes and collections that keep nothing past the moment:
// whatever a command checks stays as it was until it is done, so every entry it writes is
// complete. A publish may find its release collected before it came, and says so.
TEST_F(Tessel, CommandsRunAtOnceLeaveATreeWithoutProblems) {
  std::vector<std::unique_ptr<testsupport::ChildProcess>> publishes;
  std::vector<std::unique_ptr<testsupport::ChildProcess>> others;
  const std::string tool = TESSEL_TOOL;
  const std::string dist = this->dist().toUnixyPath();
  int children = 0;
  // Starts a process in a numbered folder of its own and leaves it running in the given list. The
  // lists are kept apart because a publish may end only in the ways checked below, while the
  // others just have to end.
  const auto start = [&](std::vector<std::unique_ptr<testsupport::ChildProcess>>& into, std::vector<std::string> argv) {
    const path scratch = at("scratch") / std::to_string(children++);
    ASSERT_EQ(::mkdir(scratch.toUnixyPath().c_str(), 0755), 0);
    into.push_back(std::make_unique<testsupport::ChildProcess>(
        argv, std::map<std::string, std::optional<std::string>>{}, scratch.toUnixyPath()));
  };
  for (int i = 0; i < 20; ++i) {
    const std::string name = "release" + std::to_string(i);
    folder(name);
    testsupport::writeFile(at(name + "/file"), "content " + std::to_string(i));
    // One blob that all twenty releases use, so a gc may come to remove it just as another release
    // counts on it.
    testsupport::writeFile(at(name + "/shared"), "every release has this");
    // The release prints its URL first, and ${line%% *} cuts the line at its first space to leave
    // just that. The && keeps publish from running after a failed release.
    const std::string script = "line=$('" + tool + "' release '" + at(name).toUnixyPath() + "' --out '" + dist +
                               "' --base-url " + toolstest::base + " --quiet) && '" + tool + "' publish '" + dist +
                               "' --component launcher-core --version 1." + std::to_string(i) +
                               " --manifest \"${line%% *}\" --product-url " + toolstest::productUrl;
    start(publishes, {"/bin/sh", "-c", script});
    // True for i = 3, 10 and 17, which spreads three pairs of prune and gc among the twenty
    // releases.
    if (i % 7 == 3) {
      start(others, {tool, "prune", dist, "--keep", "5", "--product-url", toolstest::productUrl});
      start(others, {tool, "gc", dist, "--grace", "0"});
    }
  }
  int published = 0;
  for (auto& child : publishes) {
    const auto status = child->wait(std::chrono::minutes(2));
    ASSERT_TRUE(status);
    if (*status == 0) {
      ++published;
    } else {
      EXPECT_EQ(*status, 1);
      // The one failure allowed: with --grace 0, a gc between the release and its publish may
      // collect the release, as nothing lists it yet.
      EXPECT_NE(child->errors().find("no release manifest"), std::string::npos) << child->errors();
    }
  }
  // A prune before any publish finds no manifest; a gc may find nothing to do.
  for (auto& child : others) EXPECT_TRUE(child->wait(std::chrono::minutes(2)));
  // Without this, a run in which each publish failed would pass.
  EXPECT_GT(published, 0);
  const ToolRun verified = verify();
  EXPECT_EQ(verified.status, 0) << verified.out;
  // The space before the 0 matters, as "10 problems" also contains "0 problems".
  EXPECT_NE(verified.out.find(" 0 problems"), std::string::npos) << verified.out;
}

TEST_F(Tessel, PublishRefusesWhatTheLaunchersCouldNotUse) {
  testsupport::writeFile(at("release/file"), "content");
  const std::string url = release("release");
  ASSERT_EQ(publish(url, "1").status, 0);
  const std::string before = testsupport::readFile(productFile());

  // A release whose content is not in the tree.
  const tessel::Downloadable raw = manifestAt(url).files.at("file").downloads.at("raw");
  // Moved aside rather than deleted, so that it can be put back and the next refusal has the
  // broken product manifest as its one cause.
  ASSERT_EQ(::rename((dist() / ("blobs/" + raw.sha1)).toUnixyPath().c_str(), at("kept").toUnixyPath().c_str()), 0);
  ToolRun run = publish(url, "2");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("missing from the tree: blobs/" + raw.sha1 + " (file)"), std::string::npos) << run.err;
  ASSERT_EQ(::rename(at("kept").toUnixyPath().c_str(), (dist() / ("blobs/" + raw.sha1)).toUnixyPath().c_str()), 0);

  // A product manifest that does not parse is not replaced.
  const std::string cut = before.substr(0, before.size() / 2);
  testsupport::writeFile(productFile(), cut);
  run = publish(url, "2");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("is not a valid product manifest; nothing was published"), std::string::npos) << run.err;
  EXPECT_EQ(testsupport::readFile(productFile()), cut);
  // Nor can the tree be collected: what the broken manifest lists is unknown.
  const ToolRun gc = tessel({"gc", dist().toUnixyPath()});
  EXPECT_EQ(gc.status, 1);
  EXPECT_NE(gc.err.find("nothing was removed"), std::string::npos) << gc.err;
  EXPECT_TRUE(exists(dist() / ("blobs/" + raw.sha1)));
}

// Follows a wrong LZMA copy from its discovery by verify to its removal by gc, in two steps: what
// was never listed goes at once, what was listed lately only when the grace period is set to 0.
TEST_F(Tessel, VerifyChecksWhatTheLauncherDecodesAndListsOrphans) {
  testsupport::writeFile(at("release/file"), std::string(100000, 'z'));
  const std::string url = release("release", {"--lzma", "always"});
  ASSERT_EQ(publish(url, "1").status, 0);
  ToolRun run = verify();
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_NE(run.out.find("0 problems, 0 orphans"), std::string::npos) << run.out;

  // An LZMA copy whose SHA-1 and size are what the manifest says but whose content is another
  // one is found out, as when a careless publisher pointed at the wrong copy.
  tessel::ReleaseManifest m = manifestAt(url);
  tessel::Downloadable& lzma = m.files.at("file").downloads.at("lzma");
  // A valid stream of the same unpacked length as the file, so neither a decoding error nor the
  // length gives it away, only the content.
  const std::string other = testsupport::lzmaAlone(std::string(100000, 'y'));
  testsupport::writeFile(dist() / ("blobs/" + sha1(other)), other);
  lzma = {{}, sha1(other), other.size(), toolstest::base + "/blobs/" + sha1(other)};
  // The changed manifest is stored under the SHA-1 of its own text, so that its name is right and
  // the wrong copy is the single problem.
  const std::string text = reflection::json::toStyledText(reflection::json::serialize(m));
  testsupport::writeFile(dist() / ("manifests/" + sha1(text) + ".json"), text);
  ASSERT_EQ(publish(toolstest::base + "/manifests/" + sha1(text) + ".json", "2").status, 0);
  // And leftovers: a temporary of a killed run, a content nothing uses.
  testsupport::writeFile(dist() / "blobs/0000000000000000000000000000000000000000.tmp-0123456789abcdef", "half");
  testsupport::writeFile(dist() / "blobs/1111111111111111111111111111111111111111", "unused");

  run = verify();
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.out.find("blobs/" + sha1(other) + " does not decode to the file's content"), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("orphan: blobs/1111111111111111111111111111111111111111"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("orphan: blobs/0000000000000000000000000000000000000000.tmp-0123456789abcdef"),
            std::string::npos);
  EXPECT_NE(run.out.find("1 problem, 2 orphans (tessel gc removes them)"), std::string::npos) << run.out;

  // Version 2 published again from the sound release, and version 1 pruned: the leftovers
  // go at once, the release replaced once the grace period is over, and the tree is clean.
  ASSERT_EQ(publish(url, "2", {"--replace"}).status, 0);
  const ToolRun prune = tessel({"prune", dist().toUnixyPath(), "--keep", "1", "--product-url", toolstest::productUrl});
  ASSERT_EQ(prune.status, 0) << prune.err;
  EXPECT_NE(prune.out.find("launcher-core: dropped 1"), std::string::npos) << prune.out;
  ToolRun gc = tessel({"gc", dist().toUnixyPath()});
  EXPECT_EQ(gc.status, 0) << gc.err;
  // The two are the temporary and the unused blob. The changed manifest and its LZMA copy were
  // listed a moment ago and are kept for the grace period.
  EXPECT_NE(gc.out.find("removed 2 files"), std::string::npos) << gc.out;
  EXPECT_TRUE(exists(dist() / ("blobs/" + sha1(other))));
  gc = tessel({"gc", dist().toUnixyPath(), "--grace", "0"});
  // Now the changed manifest and its LZMA copy go. The raw blob it also listed stays, since the
  // sound release uses it.
  EXPECT_NE(gc.out.find("removed 2 files"), std::string::npos) << gc.out;
  run = verify();
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_NE(run.out.find("0 problems, 0 orphans"), std::string::npos) << run.out;
}

// The JDK of this machine when there is one (its links resolved: distribution packages link
// into /etc), or contents made to keep every encoder busy.
std::string workload(const testsupport::TempDir& dir) {
  const std::string jdk = (dir / "jdk").toUnixyPath();
  // Prints the path of the largest folder under /usr/lib/jvm, or nothing where there is none.
  const testsupport::CommandResult largest =
      testsupport::runCommand({"sh", "-c", "du -s /usr/lib/jvm/*/ 2>/dev/null | sort -rn | head -n 1 | cut -f2"});
  std::string source = largest.output.substr(0, largest.output.find('\n'));
  // -L copies what links lead to, so the release meets no links out of the folder. The target does
  // not exist yet, so cp makes it the copy itself.
  if (!source.empty() && testsupport::runCommand({"cp", "-rL", source, jdk}).status == 0) return jdk;
  // A copy that failed halfway is removed, so that the made-up files do not mix with it.
  testsupport::runCommand({"rm", "-rf", jdk});
  ::mkdir(jdk.c_str(), 0755);
  for (int i = 0; i < 24; ++i) {
    // Compressible, different in each file, and larger than the largest dictionary.
    std::string block = testsupport::pseudoRandomBytes(64 * 1024, static_cast<unsigned>(i));
    std::ofstream out(jdk + "/part" + std::to_string(i), std::ios::binary);
    for (int j = 0; j < 160; ++j) out << block << static_cast<char>(j);
  }
  return jdk;
}

// Takes the peak that tessel itself reports on standard error, so the release runs without
// --quiet.
TEST_F(Tessel, PeakMemoryOfAReleaseStaysBelow256MiB) {
#ifdef TOOLS_TEST_SANITIZED
  GTEST_SKIP() << "a sanitizer's own memory would be measured";
#endif
  const std::string jdk = workload(dir_);
  const ToolRun run = tessel({"release", jdk, "--out", dist().toUnixyPath(), "--base-url", toolstest::base});
  ASSERT_EQ(run.status, 0) << run.err;
  std::smatch peak;
  // The match points into run.err, which therefore has to outlive peak.
  ASSERT_TRUE(std::regex_search(run.err, peak, std::regex("peak memory ([0-9]+) MiB"))) << run.err;
  EXPECT_LE(std::stoul(peak[1]), 256u) << run.err;
  // Prints the last message of the release, so that the test's log shows the figures when it
  // passes too.
  std::cout << run.err.substr(run.err.rfind("tessel release: ")) << std::flush;
}

}  // namespace
