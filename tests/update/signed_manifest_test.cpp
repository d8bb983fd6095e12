// The update decision of a build that trusts a key, against a real HTTP server that serves
// the product manifest and the signature beside it, honestly or not.
#include <functional>

#include "fs/posix_filesystem.h"
#include "signing/manifest_check.h"
#include "update/accepted_serials.h"
#include "update/launcher_configuration.h"
#include "update/tessel_update.h"
#include "update_fixture.h"

namespace {

using namespace std::chrono_literals;

const std::string coreManifestUrl = "https://cdn.example/manifests/core-2.0.json";
const std::string jreManifestUrl = "https://cdn.example/manifests/jre-17.json";

// Builds a one-element release list. The url is written before the version name, so a text search
// for the version finds it in the url first. Neither argument is escaped, so both must be plain
// JSON string content.
std::string release(const std::string& version, const std::string& url) {
  return R"([{"availability": {"progress": 100}, "manifest": {"sha1": "0123456789abcdef0123456789abcdef01234567",
             "size": 10, "url": ")" + url + R"("}, "version": {"name": ")" + version + R"("}}])";
}

const std::string product = R"({"launcher-core": )" + release("2.0", coreManifestUrl) + R"(, "jre-x64": )" +
                            release("17", jreManifestUrl) + "}";

// Rounded down to whole seconds, because the system clock ticks finer than that.
signing::UtcTime now() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

// The defaults describe a signature that passes for the manifest the test server offers: the right
// path, a day left to run and a SHA-256 for both release URLs in product. A test changes one
// aspect and so knows which check refused it.
struct Signing {
  std::string manifest = product;
  std::string path = "/v1/products/launcher/abc/linux.json";
  unsigned long long serial = 5;
  signing::UtcTime expires = now() + 24h;
  std::map<std::string, std::string> releases{{coreManifestUrl, signing::sha256Hex("core release")},
                                              {jreManifestUrl, signing::sha256Hex("jre release")}};
};

class SignedManifestTest : public UpdateTest {
 protected:
  // Signs with the fixture's key unless another is passed. A signing failure is reported but does
  // not end the test, which then goes on with an empty signature text.
  std::string sign(const Signing& s, const signing::SigningKey* by = nullptr) {
    std::string problem;
    const auto d = signing::signManifest(by ? *by : key, {s.manifest, s.path, s.serial, s.expires, s.releases}, problem);
    EXPECT_TRUE(d) << problem;
    return d ? signing::writeManifestSignature(*d) : std::string();
  }
  // Serves the product manifest and its signature, and runs the update decision.
  struct Decided {
    bool any;
    std::optional<UpdateEntry> core;
    std::optional<FailureCause> problem;  // what a first start would tell the player
  };
  // Constructing LauncherConfiguration fetches the manifest and decides, so the results can be
  // read straight afterwards. They are returned by value because the configuration, its queue and
  // its settings end with this call. What it prints is captured and dropped to keep the test
  // report readable.
  Decided decide(const std::vector<signing::PublicKey>& keys) {
    auto a = arguments();
    Settings settings(a);
    brelin::net::NetQueue queue;
    testing::internal::CaptureStdout();
    LauncherConfiguration c(queue, settings, server.productManifestUrl(), keys);
    testing::internal::GetCapturedStdout();
    return {c.needsUpdate(), c.launcherCore.entry, c.manifestProblem};
  }
  Decided decide() { return decide({key.publicKey()}); }
  // Reads the record afresh from the game folder, so it sees what decide() left on disk and not a
  // value held in memory. The record is looked up by product manifest URL; 0 means that nothing
  // was accepted yet.
  unsigned long long acceptedSerial() {
    std::string problem;
    return AcceptedSerials(fs, dir / "game").highest(server.productManifestUrl(), problem);
  }

  // Generated once per test, so signatures made early in a test still fit the public key that a
  // later decide() trusts.
  signing::SigningKey key = signing::SigningKey::generate();
};

}  // namespace

TEST_F(SignedManifestTest, ASignedManifestIsUsedAndItsSerialRecorded) {
  server.setProductManifest(product);
  server.setProductSignature(sign(Signing{}));
  const Decided d = decide();
  EXPECT_TRUE(d.any);
  ASSERT_TRUE(d.core);
  // The product manifest carries only a SHA-1 for a release manifest; this SHA-256 comes from the
  // signature's list and travels on with the update entry.
  EXPECT_EQ(d.core->releaseManifestSha256, signing::sha256Hex("core release"));
  EXPECT_EQ(acceptedSerial(), 5u);
  EXPECT_TRUE(logged("Product manifest signed, serial 5"));
}

// An empty key list switches the check off: the same manifest leads to an update, with an empty
// SHA-256 in the entry and no serial file in the game folder.
TEST_F(SignedManifestTest, ABuildWithoutKeysNeverAsksForASignature) {
  server.setProductManifest(product);
  const Decided d = decide({});
  EXPECT_TRUE(d.any);
  ASSERT_TRUE(d.core);
  EXPECT_EQ(d.core->releaseManifestSha256, "");
  EXPECT_EQ(server.requestsFor(".sig"), 0);
  std::error_code ec;
  EXPECT_FALSE(fs.exists(dir / "game" / AcceptedSerials::fileName, ec));
}

TEST_F(SignedManifestTest, RefusedManifestsDecideNothing) {
  const signing::SigningKey stranger = signing::SigningKey::generate();
  std::string attackersManifest = product;
  // The first "2.0" stands in the core URL, which becomes core-6.6.json, while the version name
  // stays 2.0. The text is still valid JSON, so what gives it away is that the signature was made
  // over other bytes.
  attackersManifest.replace(attackersManifest.find("2.0"), 3, "6.6");
  Signing expired;
  expired.expires = now() - 1s;
  Signing elsewhere;
  elsewhere.path = "/v1/products/launcher/other/linux.json";
  Signing incomplete;
  // The manifest still lists both releases, but the signature now vouches only for the core one.
  // That is enough to refuse the whole manifest, the covered core release included.
  incomplete.releases.erase(jreManifestUrl);

  // The case without a signature relies on none having been set on the server yet, so it has to
  // stay first. The oversized body is 1048577 spaces, one byte over the limit.
  struct Case {
    const char* name;
    std::string manifest;
    std::optional<std::string> signature;  // none: 404
    const char* reason;
  } cases[] = {
      {"missing signature", product, std::nullopt, "The update information is not signed (the signature file answered HTTP 404)"},
      {"an attacker's unsigned manifest", attackersManifest, sign(Signing{}), "The update information does not match its signature"},
      {"signed by another key", product, sign(Signing{}, &stranger), "The update information has a bad signature"},
      {"expired", product, sign(expired), "The update information has expired"},
      {"signed for another URL", product, sign(elsewhere), "The signature belongs to other update information"},
      {"a release manifest left out", product, sign(incomplete), "The signature does not cover every release"},
      {"garbage", product, std::string("<html>not found</html>"), "The signature of the update information cannot be read"},
      {"oversized", product, std::string(signing::maxSignatureDocumentSize + 1, ' '),
       "The signature of the update information cannot be read (the signature file is larger than 1048576 bytes)"},
  };
  for (const Case& c : cases) {
    server.setProductManifest(c.manifest);
    if (c.signature) server.setProductSignature(*c.signature);
    // Without this, a reason logged for an earlier case could satisfy the check for this one.
    log.clear();
    const Decided d = decide();
    EXPECT_FALSE(d.any) << c.name;
    EXPECT_FALSE(d.core) << c.name;
    EXPECT_EQ(d.problem, FailureCause::of(FailureCause::Kind::RefusedManifest)) << c.name;
    EXPECT_TRUE(logged(std::string("Product manifest refused: ") + c.reason)) << c.name << ": " << log.lines().back();
    EXPECT_EQ(acceptedSerial(), 0u) << c.name;
  }
}

TEST_F(SignedManifestTest, AnOlderSignedManifestIsRefusedOnceANewerWasAccepted) {
  server.setProductManifest(product);
  Signing older;
  // One below the default serial of 5, with everything else valid, so only the recorded serial can
  // refuse it.
  older.serial = 4;
  const std::string olderSignature = sign(older);
  server.setProductSignature(sign(Signing{}));
  ASSERT_TRUE(decide().any);

  server.setProductSignature(olderSignature);
  EXPECT_FALSE(decide().any);
  EXPECT_TRUE(logged("Product manifest refused: The update information is older than what this installation has "
                     "already seen (serial 4 is lower than the accepted serial 5)"));
  EXPECT_EQ(acceptedSerial(), 5u);

  // The same manifest again, as every start sees it, and a newer one that is refused: the
  // serial is raised only by a manifest that passes.
  server.setProductSignature(sign(Signing{}));
  EXPECT_TRUE(decide().any);
  Signing newerButExpired;
  // If 9 were recorded before the expiry check, the valid manifest with serial 5 would be refused
  // from then on.
  newerButExpired.serial = 9;
  newerButExpired.expires = now() - 1h;
  server.setProductSignature(sign(newerButExpired));
  EXPECT_FALSE(decide().any);
  EXPECT_EQ(acceptedSerial(), 5u);
}

TEST_F(SignedManifestTest, ASerialThatCannotBeRecordedLeavesTheManifestAccepted) {
  std::error_code ec;
  // A folder in the place of the serial file makes writing it fail even for root, whom file
  // permissions would not stop.
  ASSERT_TRUE(fs.recursive_mkdir(dir / "game" / AcceptedSerials::fileName, ec));
  server.setProductManifest(product);
  server.setProductSignature(sign(Signing{}));
  EXPECT_TRUE(decide().any);
  EXPECT_TRUE(logged("Could not record the accepted serial"));
}

// The SHA-1 in the entry is right in all three cases, so the outcome depends on the SHA-256 alone.
// An empty one means that there is nothing to compare. A mismatch is final after one request,
// unlike a SHA-1 mismatch, which is tried four times.
TEST_F(SignedManifestTest, AReleaseManifestMustMatchItsSignedSha256) {
  const UpdateEntry published = server.publishManifestText("1.0", R"({"files": {}})");
  struct Case {
    const char* name;
    std::string sha256;
    bool updated;
  } cases[] = {
      {"unsigned", "", true},
      {"signed", signing::sha256Hex(R"({"files": {}})"), true},
      {"signed otherwise", signing::sha256Hex("other bytes"), false},
  };
  for (const Case& c : cases) {
    UpdateEntry entry = published;
    entry.releaseManifestSha256 = c.sha256;
    // The server's count runs on through the whole test, so each case looks at the difference.
    const int before = server.requestsFor("/blobs/manifest-1.0");
    brelin::net::NetQueue queue;
    testing::internal::CaptureStdout();
    const bool updated = tesselUpdate(queue, entry, dir / "component", dir / "staging", {}, {});
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(updated, c.updated) << c.name;
    EXPECT_EQ(server.requestsFor("/blobs/manifest-1.0") - before, 1) << c.name << ": asked once, never again";
  }
  // The log is not cleared between the cases, so this also shows that the first two logged no
  // mismatch.
  EXPECT_EQ(countLogged("does not match its signed SHA-256"), 1);
}
