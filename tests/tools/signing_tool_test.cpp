// Signing with tessel as a studio runs it: keygen, publish, sign, prune and verify on a real
// tree, and the signatures checked as the launcher checks them.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "manifest_signing.h"
#include "signing/manifest_check.h"
#include "tessel_fixture.h"

namespace {

using brelin::filesystem::path;
using toolstest::exists;
using toolstest::ToolRun;
using namespace std::chrono_literals;

// The path the signatures are checked against. Without its leading slash it is also the manifest's
// place in the tree, hence substr(1) wherever a file name or the tool's output is meant.
const std::string productPath = "/v1/products/launcher/0123456789abcdef0123456789abcdef01234567/linux.json";

signing::UtcTime now() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

// Tests make a key with keygen, hand it to commands through withKey, and let launcherCheck judge
// the files left in the tree, so that an exit status is not the only evidence. release() and
// verify() hide the base fixture's functions of those names, which stay within reach as
// Tessel::release and Tessel::verify.
class SigningTool : public toolstest::Tessel {
 protected:
  void SetUp() override {
    Tessel::SetUp();
    testsupport::writeFile(at("release/file"), "content");
  }
  void TearDown() override {
    // The secret key never reaches what the tool prints.
    const std::string seed = secretSeed();
    for (const std::string& printed : printed_) EXPECT_EQ(printed.find(seed), std::string::npos) << printed;
  }

  // Both signatures lie beside the manifest under its full name plus a suffix: linux.json.sig
  // holds the detached signature, linux.json.signed the form that carries the manifest too.
  path signatureFile() const { return dist() / (productPath.substr(1) + ".sig"); }
  path signedFormFile() const { return dist() / (productPath.substr(1) + ".signed"); }

  // Makes the studio's key at "studio.key"; returns its public key as the tool printed it.
  std::string keygen() {
    const ToolRun run = tessel({"keygen", at("studio.key").toUnixyPath()});
    EXPECT_EQ(run.status, 0) << run.err;
    return run.out.substr(0, run.out.find('\n'));
  }
  std::string release() { return Tessel::release("release", {"--quiet"}); }
  // The arguments with the studio's key.
  std::vector<std::string> withKey(std::vector<std::string> args = {}) const {
    // Appended last, because callers put the command and its positional arguments first; with no
    // arguments the result is just the key option, as publish takes it.
    args.insert(args.end(), {"--sign-key", at("studio.key").toUnixyPath()});
    return args;
  }
  ToolRun verify(const std::string& publicKey) {
    return tessel({"verify", dist().toUnixyPath(), "--product-url", toolstest::productUrl, "--public-key", publicKey});
  }
  // The tree's signature as the builds from before the signed form check it, and as the
  // launcher checks the signed form, which must carry the manifest beside it.
  signing::Verdict launcherCheck(const std::string& publicKey) {
    // The check takes the manifest's exact bytes and the path it is served at along with the
    // signature's text. publicKey must be valid hex, since the parsed key is dereferenced
    // unchecked.
    const signing::Verdict detached = signing::checkManifest(
        {*signing::publicKeyFromHex(publicKey)},
        {testsupport::readFile(productFile()), productPath, testsupport::readFile(signatureFile())}, now(), 0);
    std::string problem;
    const auto signedForm = signing::readSignedManifest(testsupport::readFile(signedFormFile()), problem);
    EXPECT_TRUE(signedForm) << problem;
    // EXPECT_TRUE does not stop the function, so an unreadable form returns a refusal here before
    // it can be dereferenced.
    if (!signedForm) return {signing::Refusal::Malformed, problem, {}};
    EXPECT_EQ(signedForm->manifest, testsupport::readFile(productFile()));
    const signing::Verdict v =
        signing::checkSignedManifest({*signing::publicKeyFromHex(publicKey)}, *signedForm, productPath, now(), 0);
    // A differing serial would mean that one of the two files was left over from an earlier
    // signing.
    EXPECT_EQ(v.signature.serial, detached.signature.serial) << "both forms are signed at once";
    EXPECT_EQ(v.refusal, detached.refusal);
    return v;
  }
  // The seed is the 64 characters after the key file's first line. Without a key file, or without
  // a line break in it, some text still has to come back: an empty string is found in any text,
  // and TearDown would then fail for each thing printed.
  std::string secretSeed() const {
    const std::string text = exists(at("studio.key")) ? testsupport::readFile(at("studio.key")) : std::string();
    const std::size_t line = text.find('\n');
    return line == std::string::npos ? "no key" : text.substr(line + 1, 64);
  }
};

}  // namespace

// A lifetime is a whole number followed by d, h, m or s, above zero and at most 3650 days. A
// number without a unit gets no default: it is refused like a unit without a number.
TEST(SigningLifetime, Forms) {
  const std::pair<const char*, std::optional<std::chrono::seconds>> cases[] = {
      {"30d", 30 * 24h},
      {"12h", 12h},
      {"90m", 90min},
      {"3600s", 3600s},
      {"3650d", 3650 * 24h},
      {"3651d", std::nullopt},
      {"0d", std::nullopt},
      {"30", std::nullopt},
      {"d", std::nullopt},
      {"1w", std::nullopt},
      {"-1d", std::nullopt},
      {"1.5h", std::nullopt},
      {"99999999999d", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(publisher::parseLifetime(text), expected) << text;
}

TEST_F(SigningTool, KeygenMakesAKeyFileOnlyItsOwnerCanRead) {
  // A mask of 0 takes no bits away, so the 0600 below can only come from the mode the tool itself
  // sets. The old mask is put back before any check that could end the test.
  const mode_t mask = ::umask(0);  // a careless mask changes nothing
  const std::string publicKey = keygen();
  ::umask(mask);
  struct stat st {};
  ASSERT_EQ(::lstat(at("studio.key").toUnixyPath().c_str(), &st), 0);
  // 07777 takes in the setuid, setgid and sticky bits as well as the permissions, and none of
  // those may be set either.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Reading the file back and deriving the public key shows that the key printed belongs to the
  // secret one stored.
  const auto key = signing::SigningKey::fromKeyFile(testsupport::readFile(at("studio.key")));
  ASSERT_TRUE(key);
  EXPECT_EQ(signing::toHex(key->publicKey()), publicKey);

  // Neither a key nor a link is ever written over.
  const std::string before = testsupport::readFile(at("studio.key"));
  EXPECT_EQ(tessel({"keygen", at("studio.key").toUnixyPath()}).status, 1);
  EXPECT_EQ(testsupport::readFile(at("studio.key")), before);
  // The link's target does not exist. A plain open for creation would follow the link and make the
  // file there, so the absence of "elsewhere" is checked as well as the status.
  ASSERT_EQ(::symlink(at("elsewhere").toUnixyPath().c_str(), at("planted.key").toUnixyPath().c_str()), 0);
  EXPECT_EQ(tessel({"keygen", at("planted.key").toUnixyPath()}).status, 1);
  EXPECT_FALSE(exists(at("elsewhere")));
}

TEST_F(SigningTool, EverySigningRaisesTheSerialAndTheLauncherAcceptsIt) {
  const std::string publicKey = keygen();
  const std::string url = release();
  ASSERT_EQ(publish(url, "1", withKey()).status, 0);
  signing::Verdict v = launcherCheck(publicKey);
  ASSERT_TRUE(v.accepted()) << v.detail;
  EXPECT_EQ(v.signature.releaseManifests.size(), 1u);
  // The signature also vouches for the release manifests: it maps the URL of each to the SHA-256
  // of its file. The URL from "manifests/" on is the file's path in the tree.
  EXPECT_EQ(v.signature.releaseManifests.at(url),
            signing::sha256Hex(testsupport::readFile(dist() / url.substr(url.find("manifests/")))));
  const auto expires = signing::parseUtcTime(v.signature.expires);
  // The default lifetime is 30 days from the signing, which was a little before now(): the expiry
  // cannot lie beyond 30 days from now, and the 60 seconds leave room for a slow run.
  EXPECT_GE(*expires, now() + 30 * 24h - 60s);
  EXPECT_LE(*expires, now() + 30 * 24h);

  // Kept apart because v is replaced by the next check. Serials have to rise but need not follow
  // on by one, so the comparisons are greater-than.
  unsigned long long serial = v.signature.serial;
  ASSERT_EQ(publish(url, "2", withKey()).status, 0);
  v = launcherCheck(publicKey);
  EXPECT_GT(v.signature.serial, serial);
  serial = v.signature.serial;

  // Nothing new is published here: signing alone raises the serial too, and --expires-in takes the
  // place of the default lifetime.
  const ToolRun signed2h =
      tessel(withKey({"sign", dist().toUnixyPath(), "--product-url", toolstest::productUrl, "--expires-in", "2h"}));
  ASSERT_EQ(signed2h.status, 0) << signed2h.err;
  EXPECT_NE(signed2h.out.find(productPath.substr(1) + ": serial "), std::string::npos) << signed2h.out;
  v = launcherCheck(publicKey);
  EXPECT_TRUE(v.accepted()) << v.detail;
  EXPECT_GT(v.signature.serial, serial);
  EXPECT_LE(*signing::parseUtcTime(v.signature.expires), now() + 2h);

  const ToolRun verified = verify(publicKey);
  EXPECT_EQ(verified.status, 0) << verified.out;
  EXPECT_NE(verified.out.find(productPath.substr(1) + ": signed, serial"), std::string::npos) << verified.out;
}

TEST_F(SigningTool, ASignedManifestIsNeverRewrittenUnsigned) {
  const std::string publicKey = keygen();
  const std::string url = release();
  ASSERT_EQ(publish(url, "1", withKey()).status, 0);
  // The second version gives the prunes below something to drop under --keep 1.
  ASSERT_EQ(publish(url, "2", withKey()).status, 0);
  const std::string manifest = testsupport::readFile(productFile());

  ToolRun run = publish(url, "3");
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("is signed and launchers built with a key would refuse it unsigned"), std::string::npos)
      << run.err;
  run = tessel({"prune", dist().toUnixyPath(), "--keep", "1", "--product-url", toolstest::productUrl});
  EXPECT_EQ(run.status, 1) << run.out;
  // Equal bytes and a signature that still checks show that neither refused command left a change
  // behind.
  EXPECT_EQ(testsupport::readFile(productFile()), manifest);
  EXPECT_TRUE(launcherCheck(publicKey).accepted());

  run = tessel(withKey({"prune", dist().toUnixyPath(), "--keep", "1", "--product-url", toolstest::productUrl}));
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(testsupport::readFile(productFile()), manifest);
  const signing::Verdict v = launcherCheck(publicKey);
  EXPECT_TRUE(v.accepted()) << v.detail;
  // Versions 1 and 2 name the same release manifest URL, so the map has one entry however many of
  // them are offered.
  EXPECT_EQ(v.signature.releaseManifests.size(), 1u);
}

TEST_F(SigningTool, VerifyNamesWhatTheLauncherWouldRefuse) {
  const std::string publicKey = keygen();
  const std::string url = release();
  ASSERT_EQ(publish(url, "1", withKey()).status, 0);
  const std::string manifest = testsupport::readFile(productFile());
  const std::string signature = testsupport::readFile(signatureFile());
  const auto studio = signing::SigningKey::fromKeyFile(testsupport::readFile(at("studio.key")));
  std::string problem;
  // Signed with the studio's own key over the same bytes and release manifests, but with an expiry
  // one second ago, so the date is what gets refused.
  const auto expired = signing::signManifest(
      *studio, {manifest, productPath, 1, now() - 1s, launcherCheck(publicKey).signature.releaseManifests}, problem);
  ASSERT_TRUE(expired) << problem;

  const std::string signedForm = testsupport::readFile(signedFormFile());
  std::string otherBytes = signedForm;
  // 14 is the length of the searched text up to its brace, so exactly that brace gains a space.
  // The manifest inside still reads as the same JSON, but its bytes differ, and bytes are what is
  // signed. The search depends on the spacing the writer puts around the colon.
  otherBytes.replace(otherBytes.find("\"manifest\" : \"{") + 14, 1, "{ ");

  // Each row spoils one thing and leaves the rest good. The loop writes or removes all three files
  // for each row, so no row inherits the damage of the one before.
  struct Case {
    const char* name;
    std::string manifest;
    std::optional<std::string> signature;   // none: removed
    std::optional<std::string> signedForm;  // none: removed
    std::string key;
    const char* problem;
  } cases[] = {
      {"another key", manifest, signature, signedForm, signing::toHex(signing::SigningKey::generate().publicKey()),
       ": The update information has a bad signature"},
      {"an edited manifest", manifest + " ", signature, signedForm, publicKey,
       ": The update information does not match its signature"},
      {"no signature", manifest, std::nullopt, signedForm, publicKey, ": The update information is not signed"},
      {"expired", manifest, signing::writeManifestSignature(*expired), signedForm, publicKey,
       ": The update information has expired"},
      {"no signed form", manifest, signature, std::nullopt, publicKey,
       " (its signed form): The update information is not signed"},
      {"a signed form of other bytes", manifest, signature, otherBytes, publicKey,
       " (its signed form): The update information does not match its signature (the signed form carries other"
       " bytes than the manifest beside it)"},
  };
  for (const Case& c : cases) {
    testsupport::writeFile(productFile(), c.manifest);
    for (const auto& [file, text] :
         {std::pair{signatureFile(), c.signature}, std::pair{signedFormFile(), c.signedForm}}) {
      if (text) {
        testsupport::writeFile(file, *text);
      } else {
        ::unlink(file.toUnixyPath().c_str());
      }
    }
    const ToolRun run = verify(c.key);
    EXPECT_EQ(run.status, 1) << c.name;
    // The text right after the manifest's name tells the two signatures apart: the detached one is
    // reported plainly, the other with "(its signed form)".
    EXPECT_NE(run.out.find(productPath.substr(1) + c.problem), std::string::npos) << c.name << "\n" << run.out;
  }
  // A malformed key is a wrong argument and gives status 2; status 1 is for a tree with problems.
  EXPECT_EQ(verify("not a key").status, 2);
}

TEST_F(SigningTool, KeysOutOfPlaceOrFormAreRefusedBeforeAnythingIsWritten) {
  keygen();
  const std::string url = release();
  ASSERT_EQ(::rename(at("studio.key").toUnixyPath().c_str(), (dist() / "studio.key").toUnixyPath().c_str()), 0);
  // Hex of a real key, but not a key file: a public key given by mistake must not pass for a
  // secret one.
  testsupport::writeFile(at("public.key"), signing::toHex(signing::SigningKey::generate().publicKey()) + "\n");
  // What is not a key file is never waited on nor read whole: a pipe, a folder, a huge file.
  ASSERT_EQ(::mkfifo(at("pipe.key").toUnixyPath().c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(at("folder.key").toUnixyPath().c_str(), 0700), 0);
  testsupport::writeFile(at("huge.key"), std::string(1 << 20, 'k'));
  // Status 2 is for wrong arguments: a key inside the tree, however its path is spelt, a lifetime
  // without a key, or one over the limit. Status 1 is for a file that cannot serve as a key. The
  // last row shows which goes first, since public.key alone would give 1. The pipe has no writer,
  // so a tool that waited on it would hang the test.
  const std::pair<std::vector<std::string>, int> cases[] = {
      {{"--sign-key", at("pipe.key").toUnixyPath()}, 1},
      {{"--sign-key", at("folder.key").toUnixyPath()}, 1},
      {{"--sign-key", at("huge.key").toUnixyPath()}, 1},
      {{"--sign-key", (dist() / "studio.key").toUnixyPath()}, 2},
      {{"--sign-key", (dist() / "blobs/../studio.key").toUnixyPath()}, 2},
      {{"--sign-key", at("public.key").toUnixyPath()}, 1},
      {{"--sign-key", at("missing.key").toUnixyPath()}, 1},
      {{"--expires-in", "30d"}, 2},
      {{"--sign-key", at("public.key").toUnixyPath(), "--expires-in", "3651d"}, 2},
  };
  for (const auto& [options, status] : cases) {
    const ToolRun run = publish(url, "1", options);
    EXPECT_EQ(run.status, status) << options[1] << "\n" << run.err;
    // Nothing was published before this loop, so a product manifest found here could only come
    // from a refused run.
    EXPECT_FALSE(exists(productFile())) << options[1];
  }
}

// nginx follows links: a key reached through one is served as surely as one in the tree.
TEST_F(SigningTool, AKeyTheTreeServesByAnyPathIsRefusedAndReported) {
  folder("secrets");
  ASSERT_EQ(tessel({"keygen", at("secrets/studio.key").toUnixyPath()}).status, 0);
  const std::string url = release();
  ASSERT_EQ(publish(url, "1").status, 0);
  // The tree passes before the link is made, so what verify reports later comes from what the test
  // adds.
  ASSERT_EQ(Tessel::verify().status, 0);
  ASSERT_EQ(::symlink(at("secrets").toUnixyPath().c_str(), (dist() / "keys").toUnixyPath().c_str()), 0);
  const std::string viaLink = (dist() / "keys/studio.key").toUnixyPath();
  const std::string product = testsupport::readFile(productFile());

  // The key is given once by the link and once by its real path, and both refusals name it as the
  // tree serves it. Comparing the given path with the tree's own is therefore not enough: the
  // links inside the tree have to be followed.
  const std::pair<std::vector<std::string>, std::string> refused[] = {
      {{"sign", dist().toUnixyPath(), "--sign-key", viaLink}, "as 'keys/studio.key'"},
      {{"sign", dist().toUnixyPath(), "--sign-key", at("secrets/studio.key").toUnixyPath()}, "as 'keys/studio.key'"},
      {{"publish", dist().toUnixyPath(), "--component", "launcher-core", "--version", "2", "--manifest", url,
        "--product-url", toolstest::productUrl, "--sign-key", at("secrets/studio.key").toUnixyPath()},
       "is served by the tree"},
      {{"keygen", (dist() / "new.key").toUnixyPath()}, "would lie inside the distribution tree"},
      {{"keygen", (dist() / "keys/new.key").toUnixyPath()}, "would lie inside the distribution tree"},
  };
  for (const auto& [args, message] : refused) {
    const ToolRun run = tessel(args);
    EXPECT_EQ(run.status, 2) << args[0] << " " << args.back() << "\n" << run.err;
    EXPECT_NE(run.err.find(message), std::string::npos) << run.err;
  }
  // Through the link, keys/new.key would land in the secrets folder, so that place is checked as
  // well as the tree.
  EXPECT_FALSE(exists(at("secrets/new.key")));
  EXPECT_FALSE(exists(dist() / "new.key"));
  EXPECT_FALSE(exists(signatureFile()));
  EXPECT_EQ(testsupport::readFile(productFile()), product);

  // verify names it, and a copy of it, and a key of the log tool too.
  testsupport::writeFile(dist() / "blobs/copy", testsupport::readFile(at("secrets/studio.key")));
  testsupport::writeFile(dist() / "log-key.txt", "# a key\npublic-key: " + std::string(64, 'a') +
                                                     "\nprivate-key: " + std::string(64, 'b') + "\n");
  ToolRun run = Tessel::verify();
  EXPECT_EQ(run.status, 1);
  // The name is not what gives a key away: nothing in "blobs/copy" says key. log-key.txt has a
  // format of its own, with the private key on a labelled line.
  for (const char* key :
       {"keys/studio.key is a secret key", "blobs/copy is a secret key", "log-key.txt is a secret key"}) {
    EXPECT_NE(run.out.find(key), std::string::npos) << key << "\n" << run.out;
  }
  ASSERT_EQ(::unlink((dist() / "keys").toUnixyPath().c_str()), 0);
  ASSERT_EQ(::unlink((dist() / "blobs/copy").toUnixyPath().c_str()), 0);
  ASSERT_EQ(::unlink((dist() / "log-key.txt").toUnixyPath().c_str()), 0);
  // The same key at the same place is accepted once the tree neither leads to it nor holds a copy.
  run = tessel({"sign", dist().toUnixyPath(), "--product-url", toolstest::productUrl, "--sign-key",
                at("secrets/studio.key").toUnixyPath()});
  EXPECT_EQ(run.status, 0) << run.err;
}

TEST_F(SigningTool, SignIsAllOrNothing) {
  keygen();
  const std::string url = release();
  ASSERT_EQ(publish(url, "1", withKey()).status, 0);
  // New content gives the beta release a manifest of its own, so removing that file below leaves
  // the first release's in place.
  testsupport::writeFile(at("release/file"), "other content");
  const std::string beta = release();
  const ToolRun published = publish(beta, "2-beta", withKey({"--channel", "beta"}));
  ASSERT_EQ(published.status, 0) << published.err;
  const std::string before = testsupport::readFile(signatureFile());

  // The beta channel's release manifest is gone: neither manifest is signed again.
  ASSERT_EQ(::unlink((dist() / beta.substr(beta.find("manifests/"))).toUnixyPath().c_str()), 0);
  // A signature holds the hashes of the release manifests, so beta's cannot be made without the
  // lost file. The product manifest's own release is still there, and yet its signature must stay
  // as it was.
  const ToolRun run = tessel(withKey({"sign", dist().toUnixyPath(), "--product-url", toolstest::productUrl}));
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("nothing was signed"), std::string::npos) << run.err;
  EXPECT_EQ(testsupport::readFile(signatureFile()), before);
}

// A tree that serves two builds: the one under test and another whose product URL lies in
// the same folder (a staging build, say). Each command on one product URL touches its own
// manifest and those of its channels, never the other build's.
TEST_F(SigningTool, PruneAndSignTouchOnlyTheManifestsOfTheirProductUrl) {
  keygen();
  // This path differs from productPath only in the folder below "launcher", so a command that went
  // by the shared parent folder would take it in too.
  const std::string otherUrl =
      toolstest::base + "/v1/products/launcher/fedcba9876543210fedcba9876543210fedcba98/linux.json";
  const path otherFile = dist() / "v1/products/launcher/fedcba9876543210fedcba9876543210fedcba98/linux.json";
  // Two rounds leave two releases in each of the three manifests (product, beta and the other
  // build), so a prune with --keep 1 would show on whichever it touches.
  for (const std::string version : {"1", "2"}) {
    testsupport::writeFile(at("release/file"), "content " + version);
    const std::string url = release();
    ASSERT_EQ(publish(url, version, withKey()).status, 0);
    ASSERT_EQ(publish(url, version + "-beta", withKey({"--channel", "beta"})).status, 0);
    ASSERT_EQ(tessel(withKey({"publish", dist().toUnixyPath(), "--component", "launcher-core", "--version", version,
                              "--manifest", url, "--product-url", otherUrl}))
                  .status,
              0);
  }
  // All three files go into one string, so a new signature over an unchanged manifest shows as a
  // difference too.
  const auto files = [](const path& manifest) {  // the manifest and its signatures
    return testsupport::readFile(manifest) +
           testsupport::readFile(path::fromUnixyPath(manifest.toUnixyPath() + ".sig")) +
           testsupport::readFile(path::fromUnixyPath(manifest.toUnixyPath() + ".signed"));
  };
  const std::string other = files(otherFile);
  // The beta path comes from tessel's own function rather than being spelt out here; it begins
  // with a slash, which the uses below drop.
  const std::string beta = tessel::getManifestUrlForChannel("launcher", productPath, "beta");
  const path betaFile = dist() / beta.substr(1);
  const std::string betaBefore = files(betaFile);

  // The command names just the product URL, yet it has to reach the beta manifest as well: 1-beta
  // goes there and 2-beta stays.
  ToolRun run = tessel(withKey({"prune", dist().toUnixyPath(), "--keep", "1", "--product-url", toolstest::productUrl}));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find(beta.substr(1) + ": launcher-core: dropped 1-beta"), std::string::npos) << run.out;
  EXPECT_NE(files(betaFile), betaBefore);
  run = tessel(withKey({"sign", dist().toUnixyPath(), "--product-url", toolstest::productUrl}));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find(beta.substr(1) + ": serial"), std::string::npos) << run.out;
  // Compared after both the prune and the sign, so one check covers the two commands.
  EXPECT_EQ(files(otherFile), other) << "the other build's manifest was touched";
  EXPECT_EQ(tessel::readProductManifest(testsupport::readFile(otherFile))->at("launcher-core").size(), 2u);
}
