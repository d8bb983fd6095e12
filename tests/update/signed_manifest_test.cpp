// The update decision of a build that trusts a key, against a real HTTP server that serves
// the product manifest's signed form, or (as trees signed before the signed form) the
// manifest and the signature beside it, honestly or not.
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "../report/recording_client.h"
#include "engine/tessel_update.h"
#include "fs/posix_filesystem.h"
#include "signing/manifest_check.h"
#include "update/accepted_serials.h"
#include "update/launcher_configuration.h"
#include "update_fixture.h"

namespace {

using engine::FailureCause;
using engine::tesselUpdate;
using engine::UpdateEntry;
using update::AcceptedSerials;
using update::LauncherConfiguration;

using namespace std::chrono_literals;

const std::string coreManifestUrl = "https://cdn.example/manifests/core-2.0.json";
const std::string jreManifestUrl = "https://cdn.example/manifests/jre-17.json";

// Builds one component's release list with a single entry. Only the version name and the URL vary;
// the URL must be one of the constants above for Signing::releases to cover it, as the signed
// SHA-256 values are keyed by that URL.
std::string release(const std::string& version, const std::string& url) {
  return R"([{"availability": {"progress": 100}, "manifest": {"sha1": "0123456789abcdef0123456789abcdef01234567",
             "size": 10, "url": ")" +
         url + R"("}, "version": {"name": ")" + version + R"("}}])";
}

// Two components are named, so a signature has to list two release manifests. The "release
// manifest left out" case relies on this: it drops the JRE one and leaves the core one covered.
const std::string product = R"({"launcher-core": )" + release("2.0", coreManifestUrl) + R"(, "jre-x64": )" +
                            release("17", jreManifestUrl) + "}";

// Cut down to whole seconds, so the result is never later than the real time. An expiry of now() -
// 1s therefore lies at least a full second in the past when it is checked.
signing::UtcTime now() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

// The defaults describe a signature that passes. A test changes one field and leaves the rest, so
// that a refusal has a single cause; a new field needs a default that passes too.
struct Signing {
  std::string manifest = product;
  // Must be the path of the product manifest on the test server. The signature is bound to it: the
  // same manifest signed for .../other/linux.json is refused as belonging to other update
  // information.
  std::string path = "/v1/products/launcher/abc/linux.json";
  // Sits in the middle of the range the tests use: 4 and 3 count as older once 5 is accepted, 7
  // and 9 as newer.
  unsigned long long serial = 5;
  signing::UtcTime expires = now() + 24h;
  // Release manifest URL to the SHA-256 of its text. The decision hands this value on as
  // releaseManifestSha256 of the entry it picks, which is how the tests see that the signature was
  // used.
  std::map<std::string, std::string> releases{{coreManifestUrl, signing::sha256Hex("core release")},
                                              {jreManifestUrl, signing::sha256Hex("jre release")}};
};

// Holds the signing key and runs one update decision at a time. A test first puts documents on the
// server, then calls decide(), and then looks at the log and at acceptedSerial(), which reads the
// file that the decision left behind.
class SignedManifestTest : public UpdateTest {
 protected:
  // Returns the text of a separate signature, made with the fixture's key unless another is
  // passed. The check is an EXPECT, since an ASSERT cannot be used in a function that returns a
  // value; if signing fails, the test is marked failed and the text is empty.
  std::string sign(const Signing& s, const signing::SigningKey* by = nullptr) {
    std::string problem;
    const auto d =
        signing::signManifest(by ? *by : key, {s.manifest, s.path, s.serial, s.expires, s.releases}, problem);
    EXPECT_TRUE(d) << problem;
    return d ? signing::writeManifestSignature(*d) : std::string();
  }
  // Puts the manifest and its signature into one document, signed with the fixture's key. Both
  // halves come from the same Signing, so they agree until a test takes them apart.
  std::string signedForm(const Signing& s) {
    std::string problem;
    const auto d = signing::signManifest(key, {s.manifest, s.path, s.serial, s.expires, s.releases}, problem);
    EXPECT_TRUE(d) << problem;
    signing::SignedManifest form;
    form.manifest = s.manifest;
    if (d) form.signature = *d;
    return signing::writeSignedManifest(form);
  }
  // Serves the product manifest and its signature, and runs the update decision.
  struct Decided {
    // Kept apart from core because needsUpdate() answers for the whole configuration, while core
    // is the entry of the launcher itself. A refusal must leave both of them empty.
    bool any;
    std::optional<UpdateEntry> core;
    std::optional<FailureCause> problem;  // what a first start would tell the player
  };
  // Each call builds a new LauncherConfiguration, as a new start of the launcher does. The
  // accepted serials pass from one call to the next through their file under the game folder,
  // which is what the tests on older copies build on. The queue is declared first so that it
  // outlives the configuration using it.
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
  // 0 means that nothing was accepted yet. Serials that cannot be read give the largest value
  // instead, which no test expects, so a read failure cannot pass for an untouched record.
  unsigned long long acceptedSerial() {
    std::string problem;
    return AcceptedSerials(fs, dir / "game").highest(server.productManifestUrl(), problem).value_or(~0ull);
  }

  // googletest makes a new fixture object for each test, so every test has a key pair of its own
  // and decide() trusts that one alone.
  signing::SigningKey key = signing::SigningKey::generate();
};

}  // namespace

// No signed form is set here, so the decision works from the manifest and the signature beside it.
// The manifest names only a SHA-1 for the release; the SHA-256 checked below can come from nowhere
// but the signature.
TEST_F(SignedManifestTest, ASignedManifestIsUsedAndItsSerialRecorded) {
  server.setProductManifest(product);
  server.setProductSignature(sign(Signing{}));
  const Decided d = decide();
  EXPECT_TRUE(d.any);
  ASSERT_TRUE(d.core);
  EXPECT_EQ(d.core->releaseManifestSha256, signing::sha256Hex("core release"));
  EXPECT_EQ(acceptedSerial(), 5u);
  EXPECT_TRUE(logged("Product manifest signed, serial 5"));
}

// An empty key list turns the whole check off: the manifest is used as it is, the entry carries no
// SHA-256, and no file of accepted serials appears.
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
  // The first "2.0" in the text is the one in the core URL, so core-2.0.json becomes core-6.6.json
  // while the version name stays 2.0. The length is unchanged, and the differing bytes alone break
  // the match with the signature.
  attackersManifest.replace(attackersManifest.find("2.0"), 3, "6.6");
  Signing expired;
  expired.expires = now() - 1s;
  Signing elsewhere;
  elsewhere.path = "/v1/products/launcher/other/linux.json";
  Signing incomplete;
  incomplete.releases.erase(jreManifestUrl);

  // The missing signature has to stay the first row: a signature set by one row remains on the
  // server, and the loop has no step that takes it away. The oversized row is one byte over the
  // limit, and its reason spells out that limit, so changing the constant means changing the text
  // too.
  struct Case {
    const char* name;
    std::string manifest;
    std::optional<std::string> signature;  // none: 404
    const char* reason;
  } cases[] = {
      {"missing signature", product, std::nullopt,
       "The update information is not signed (the signature file answered HTTP 404)"},
      {"an attacker's unsigned manifest", attackersManifest, sign(Signing{}),
       "The update information does not match its signature"},
      {"signed by another key", product, sign(Signing{}, &stranger), "The update information has a bad signature"},
      {"expired", product, sign(expired), "The update information has expired"},
      {"signed for another URL", product, sign(elsewhere), "The signature belongs to other update information"},
      {"a release manifest left out", product, sign(incomplete), "The signature does not cover every release"},
      {"garbage", product, std::string("<html>not found</html>"),
       "The signature of the update information cannot be read"},
      {"oversized", product, std::string(signing::maxSignatureDocumentSize + 1, ' '),
       "The signature of the update information cannot be read (the signature file is larger than 1048576 bytes)"},
  };
  for (const Case& c : cases) {
    server.setProductManifest(c.manifest);
    if (c.signature) server.setProductSignature(*c.signature);
    log.clear();
    const Decided d = decide();
    EXPECT_FALSE(d.any) << c.name;
    EXPECT_FALSE(d.core) << c.name;
    // The player is told the same cause in every row; the exact reason goes to the log alone,
    // which is cleared before each row so that an earlier line cannot satisfy the check.
    EXPECT_EQ(d.problem, FailureCause::of(FailureCause::Kind::RefusedManifest)) << c.name;
    EXPECT_TRUE(logged(std::string("Product manifest refused: ") + c.reason)) << c.name << ": " << log.lines().back();
    // A refused manifest must not leave its serial behind. Were 5 recorded here, the record would
    // count a manifest that was never used.
    EXPECT_EQ(acceptedSerial(), 0u) << c.name;
  }
}

TEST_F(SignedManifestTest, AnOlderSignedManifestIsRefusedOnceANewerWasAccepted) {
  server.setProductManifest(product);
  Signing older;
  older.serial = 4;
  const std::string olderSignature = sign(older);
  server.setProductSignature(sign(Signing{}));
  // Accepts serial 5 and writes it down. Without this step serial 4 would have nothing to be lower
  // than, and the refusal below would not happen.
  ASSERT_TRUE(decide().any);

  server.setProductSignature(olderSignature);
  EXPECT_FALSE(decide().any);
  EXPECT_TRUE(
      logged("Product manifest refused: The update information is older than what this installation has "
             "already seen (serial 4 is lower than the accepted serial 5)"));
  EXPECT_EQ(acceptedSerial(), 5u);

  // The same manifest again, as every start sees it, and a newer one that is refused: the
  // serial is raised only by a manifest that passes.
  server.setProductSignature(sign(Signing{}));
  EXPECT_TRUE(decide().any);
  Signing newerButExpired;
  // Otherwise sound, but expired. If its 9 were recorded before the expiry was checked, the honest
  // manifest with serial 5 would be refused from then on.
  newerButExpired.serial = 9;
  newerButExpired.expires = now() - 1h;
  server.setProductSignature(sign(newerButExpired));
  EXPECT_FALSE(decide().any);
  EXPECT_EQ(acceptedSerial(), 5u);
}

// Serials that cannot be read are never taken for none: every manifest is refused, even an
// honest one, rather than accept an older release replayed; the player learns which file.
TEST_F(SignedManifestTest, SerialsThatCannotBeReadRefuseEveryManifest) {
  server.setProductManifest(product);
  server.setProductSignature(sign(Signing{}));
  const brelin::filesystem::path file = dir / "game" / AcceptedSerials::fileName;
  struct Row {
    const char* name;
    std::function<void()> make;
    const char* why;
  };
  // The link points to a file that is not created, so it must be recognised as a link and not
  // taken for a missing file. The pipe has no writer: opening it for reading in the ordinary way
  // would block, so its type has to be known first.
  const Row rows[] = {
      {"a folder", [&] { ::mkdir(file.toUnixyPath().c_str(), 0700); }, "it is a folder"},
      {"a pipe", [&] { ::mkfifo(file.toUnixyPath().c_str(), 0600); }, "it is not a regular file"},
      {"a link", [&] { ::symlink("elsewhere.json", file.toUnixyPath().c_str()); }, "it is a link"},
      {"garbage", [&] { testsupport::writeFile(file, "{"); }, "it is not a document of accepted serials"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::error_code ec;
    fs.recursive_mkdir(dir / "game", ec);
    // Clears what the previous row made; mkdir, mkfifo and symlink all fail on a name that is
    // taken.
    fs.recursive_remove(file, ec);
    r.make();
    const auto before = fs.symlink_details(file, ec);
    log.clear();
    const Decided d = decide();
    EXPECT_FALSE(d.any);
    const std::string detail =
        "The serials this installation has accepted, in " + file.toUnixyPath() + ", cannot be read: " + r.why;
    // The kind differs from that of a refused manifest, because the player can do something about
    // a file on the disk. The same detail, path included, must appear in the log line below.
    EXPECT_EQ(d.problem, (FailureCause{FailureCause::Kind::UnusableFile, detail, 0, {}}));
    EXPECT_TRUE(
        logged("Product manifest refused: The update information cannot be checked against what this "
               "installation has already seen (" +
               detail + ")"));
    const auto after = fs.symlink_details(file, ec);  // still there, as it was
    EXPECT_EQ(after.type, before.type);
    EXPECT_EQ(after.size, before.size);
  }
}

TEST_F(SignedManifestTest, AReleaseManifestMustMatchItsSignedSha256) {
  const UpdateEntry published = server.publishManifestText("1.0", R"({"files": {}})");
  // The second and third find the manifest the first kept beside the folder: it counts only
  // when it matches the signed SHA-256 as well.
  struct Case {
    const char* name;
    std::string sha256;
    bool updated;
    int asked;  // for the manifest
  } cases[] = {
      {"unsigned", "", true, 1},
      {"signed", signing::sha256Hex(R"({"files": {}})"), true, 0},
      {"signed otherwise", signing::sha256Hex("other bytes"), false, 1},
  };
  for (const Case& c : cases) {
    UpdateEntry entry = published;
    entry.releaseManifestSha256 = c.sha256;
    // Requests for the hints are taken off, which leaves those for the manifest itself. The
    // server's counts run on through the test, so each row compares with the count before it.
    const auto asked = [&] { return server.requestsFor("/blobs/manifest-1.0") - server.requestsFor(".hints"); };
    const int before = asked();
    brelin::net::NetQueue queue;
    testing::internal::CaptureStdout();
    const bool updated = tesselUpdate(queue, entry, dir / "component", dir / "staging", {}, {});
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(updated, c.updated) << c.name;
    EXPECT_EQ(asked() - before, c.asked) << c.name << ": asked once at most, never again";
  }
  // The log is not cleared between the rows, so this covers all three: only the last one, whose
  // signed SHA-256 fits neither the kept copy nor the served one, may complain.
  EXPECT_EQ(countLogged("does not match its signed SHA-256"), 1);
}

TEST_F(SignedManifestTest, TheSignedFormAloneIsFetchedAndUsed) {
  // Whatever copies of the manifest and its signature an edge holds, they are not asked for.
  server.setProductManifest(R"({"launcher-core": )" + release("6.6", coreManifestUrl) + "}");
  server.setProductSignature("garbage");
  server.setSignedProductManifest(signedForm(Signing{}));
  const Decided d = decide();
  EXPECT_TRUE(d.any);
  ASSERT_TRUE(d.core);
  EXPECT_EQ(d.core->versionName, "2.0");
  EXPECT_EQ(d.core->releaseManifestSha256, signing::sha256Hex("core release"));
  EXPECT_EQ(acceptedSerial(), 5u);
  EXPECT_EQ(server.requestsFor(".signed"), 1);
  // A request for linux.json.signed contains "linux.json" as well. One match for each name
  // therefore means one request in all, with none for the plain manifest or its .sig.
  EXPECT_EQ(server.requestsFor("linux.json"), 1) << "only the signed form is asked for";
}

TEST_F(SignedManifestTest, ASignedFormThatCannotBeUsedDecidesNothing) {
  Signing torn;  // the signature of one manifest beside the bytes of another
  torn.manifest = R"({"launcher-core": )" + release("6.6", coreManifestUrl) + "}";
  std::string tornForm = signedForm(Signing{});
  std::string problem;
  // A valid form is read, its manifest swapped, and the form written again. The document stays
  // well formed, so the refusal has to come from comparing the manifest with the signature and not
  // from parsing.
  auto pair = signing::readSignedManifest(tornForm, problem);
  pair->manifest = torn.manifest;
  tornForm = signing::writeSignedManifest(*pair);
  Signing expired;
  expired.expires = now() - 1s;

  // The garbage row's reason stops at the opening bracket, which leaves the parser's own wording
  // out of the test. The oversized row is one byte over the limit named in its reason.
  struct Case {
    const char* name;
    std::string text;
    const char* reason;
  } cases[] = {
      {"a torn pair", tornForm, "The update information does not match its signature"},
      {"expired", signedForm(expired), "The update information has expired"},
      {"garbage", "<html>not found</html>",
       "The signature of the update information cannot be read (the signed manifest is not a signed product manifest "
       "("},
      {"oversized", std::string(signing::maxSignedManifestSize + 1, ' '),
       "The signature of the update information cannot be read (the signed manifest is larger than 10485760 bytes)"},
  };
  for (const Case& c : cases) {
    server.setSignedProductManifest(c.text);
    log.clear();
    const Decided d = decide();
    EXPECT_FALSE(d.any) << c.name;
    EXPECT_EQ(d.problem, FailureCause::of(FailureCause::Kind::RefusedManifest)) << c.name;
    EXPECT_TRUE(logged(std::string("Product manifest refused: ") + c.reason)) << c.name << ": " << log.lines().back();
  }
  // A service that fails is a service that cannot be reached, not one without signed forms.
  server.answer("/v1/products/launcher/abc/linux.json.signed",
                [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
  const Decided d = decide();
  EXPECT_FALSE(d.any);
  ASSERT_TRUE(d.problem);
  EXPECT_EQ(d.problem->kind, FailureCause::Kind::HttpStatus);
  EXPECT_TRUE(logged("Could not get manifest from tessel backend."));
  // Both counts run over the whole test, so this holds for the four refused forms above as well as
  // for the 503.
  EXPECT_EQ(server.requestsFor("linux.json"), server.requestsFor(".signed"))
      << "a failing signed form is never swapped for the manifest and its signature";
  EXPECT_EQ(acceptedSerial(), 0u);
}

// An edge that still holds an older copy serves it to every start until it expires: each
// start keeps the installed version and says why, but only the first sighting is reported.
TEST_F(SignedManifestTest, AStaleCopyIsReportedOncePerSerial) {
  testsupport::RecordingClient client;
  // Declared after the client it points to, so it is destroyed first.
  const testsupport::SlotGuard slot(&client);
  const auto staleReports = [&] {
    return std::count_if(client.events.begin(), client.events.end(),
                         [](const std::string& e) { return e.find("older than what this installation") != e.npos; });
  };
  const auto serve = [&](unsigned long long serial) {
    Signing s;
    s.serial = serial;
    server.setSignedProductManifest(signedForm(s));
  };
  // With 5 accepted, 4 is refused at three starts: three log lines but one report. Serial 3 adds
  // no report, as the accepted serial is still 5. Once 7 is accepted, the first refusal of 6 is
  // reported and the second is not, which makes two. The limit thus goes by the accepted serial,
  // not by the refused one.
  serve(5);
  ASSERT_TRUE(decide().any);
  serve(4);
  for (int start = 0; start < 3; ++start) EXPECT_FALSE(decide().any);
  EXPECT_EQ(countLogged("Product manifest refused: The update information is older"), 3);
  EXPECT_EQ(staleReports(), 1);
  serve(3);  // an older copy still: the same stale edge
  EXPECT_FALSE(decide().any);
  EXPECT_EQ(staleReports(), 1);
  serve(7);
  ASSERT_TRUE(decide().any);
  serve(6);
  EXPECT_FALSE(decide().any);
  EXPECT_FALSE(decide().any);
  EXPECT_EQ(staleReports(), 2);
  EXPECT_EQ(acceptedSerial(), 7u);
}
