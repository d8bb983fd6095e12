// The product manifest one start hands to its next steps: what is taken (a fresh manifest
// of this start, for the same URL, checked again) and what makes the next step ask the
// service again, in builds with and without signing keys, against a real HTTP server.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "signing/manifest_check.h"
#include "update/launcher_configuration.h"
#include "update/manifest_handover.h"
#include "update_fixture.h"

namespace {

using update::HandedManifest;
using update::LauncherConfiguration;
using update::ManifestHandover;
using update::maxHandoverBytes;
using update::openHandover;
using update::sealHandover;

using namespace std::chrono_literals;
using brelin::filesystem::path;
using Clock = std::chrono::system_clock;

const std::string coreUrl = "https://cdn.example/manifests/core.json";

std::string productOffering(const std::string& coreVersion) {
  return R"({"launcher-core": [{"availability": {"progress": 100}, "manifest": {"sha1": "0123456789abcdef0123456789abcdef01234567",
             "size": 10, "url": ")" +
         coreUrl + R"("}, "version": {"name": ")" + coreVersion + R"("}}]})";
}

class HandoverTest : public UpdateTest {
 protected:
  const std::string key = std::string(32, 'k');
  path folder() const { return dir / "handover"; }
  ManifestHandover handover(const std::string& k) const { return ManifestHandover(fs, folder(), k); }
  ManifestHandover handover() const { return handover(key); }
  path file() const { return folder() / ManifestHandover::fileName; }

  struct Decided {
    std::string core;  // the version decided on, from whichever manifest was used
    bool handedOver;
    int asked;        // requests for the product manifest, plain or in its signed form
    int askedSigned;  // requests for the signature beside it
  };
  Decided decide(const ManifestHandover& h, const std::vector<signing::PublicKey>& keys = {}, bool giveOn = false) {
    auto a = arguments();
    Settings settings(a);
    brelin::net::NetQueue queue;
    const std::string manifest = "/v1/products/launcher/abc/linux.json";
    const auto asked = [&] { return server.requestsAt(manifest) + server.requestsAt(manifest + ".signed"); };
    const int before = asked();
    const int beforeSigned = server.requestsAt(manifest + ".sig");
    testing::internal::CaptureStdout();
    LauncherConfiguration c(queue, settings, server.productManifestUrl(), keys, &h);
    testing::internal::GetCapturedStdout();
    if (giveOn) c.handOver(h);
    return {c.launcherCore.entry ? c.launcherCore.entry->versionName : "", c.handedOver, asked() - before,
            server.requestsAt(manifest + ".sig") - beforeSigned};
  }
  HandedManifest handed(const std::string& coreVersion, Clock::time_point fetched = Clock::now()) const {
    return HandedManifest{server.productManifestUrl(), productOffering(coreVersion), "", fetched, {}, {}};
  }
};

TEST_F(HandoverTest, ASealedHandoverOpensOnlyWholeAndUnderItsKey) {
  const HandedManifest m{"https://x/linux.json", "{\"a\": \"\\n\"}\nmore",
                         "sig\0nature",          Clock::time_point(123456ms),
                         "\"5f3a-9c\"",          "Sun, 03 Jan 2027 01:00:00 GMT"};
  const std::string sealed = sealHandover(m, key);
  std::string problem;
  const auto back = openHandover(sealed, key, problem);
  ASSERT_TRUE(back) << problem;
  EXPECT_EQ(back->url, m.url);
  EXPECT_EQ(back->body, m.body);
  EXPECT_EQ(back->signature, m.signature);
  EXPECT_EQ(back->fetched, m.fetched);
  EXPECT_EQ(back->etag, m.etag);
  EXPECT_EQ(back->lastModified, m.lastModified);

  EXPECT_FALSE(openHandover(sealed, std::string(32, 'x'), problem));
  for (std::size_t i = 0; i < sealed.size(); i += 3) {
    std::string changed = sealed;
    changed[i] = static_cast<char>(changed[i] ^ 0x20);
    EXPECT_FALSE(openHandover(changed, key, problem)) << "byte " << i;
  }
  for (std::size_t length : {std::size_t{0}, std::size_t{10}, sealed.size() - 1}) {
    EXPECT_FALSE(openHandover(sealed.substr(0, length), key, problem)) << length;
  }
  EXPECT_FALSE(openHandover(sealed + "x", key, problem));
}

// Every way a handover can be unfit for this step: each is refused, with its reason, and only
// the fresh one of this start for the same URL is taken.
TEST_F(HandoverTest, OnlyAFreshHandoverOfThisStartForTheSameUrlIsTaken) {
  struct Case {
    const char* name;
    std::function<void()> lay;  // what is at the handover's place
    const char* reason;         // empty: taken
  };
  auto give = [this](const HandedManifest& m) { ASSERT_TRUE(handover().give(m)); };
  auto edit = [this](const std::function<void(std::string&)>& change) {
    std::string text = testsupport::readFile(file());
    change(text);
    testsupport::writeFile(file(), text);
  };
  const Case cases[] = {
      {"fresh", [&] { give(handed("2.0")); }, ""},
      {"nothing handed over", [] {}, "none was handed over"},
      {"stale", [&] { give(handed("2.0", Clock::now() - ManifestHandover::freshFor - 1s)); }, "s ago, more than 60 s"},
      {"fetched in the future", [&] { give(handed("2.0", Clock::now() + 1h)); }, "s ago, more than 60 s"},
      {"another URL",
       [&] {
         HandedManifest m = handed("2.0");
         m.url += "x";
         give(m);
       },
       "the manifest of another URL"},
      {"tampered with",
       [&] {
         give(handed("2.0"));
         edit([](std::string& t) { t.replace(t.find("2.0"), 3, "6.6"); });
       },
       "it is not sealed by this start"},
      {"another start's", [&] { ASSERT_TRUE(handover(std::string(32, 'o')).give(handed("2.0"))); },
       "it is not sealed by this start"},
      {"a link to a sealed one",
       [&] {
         give(handed("2.0"));
         ASSERT_EQ(::rename(file().toUnixyPath().c_str(), (dir / "elsewhere").toUnixyPath().c_str()), 0);
         ASSERT_EQ(::symlink((dir / "elsewhere").toUnixyPath().c_str(), file().toUnixyPath().c_str()), 0);
       },
       "it cannot be read (it is a link)"},
      {"another user's",
       [&] {
         give(handed("2.0"));
         ASSERT_EQ(::chown(file().toUnixyPath().c_str(), 65534, 65534), 0);
       },
       "it cannot be read (it belongs to another user)"},
      {"oversized", [&] { testsupport::writeFile(file(), std::string(maxHandoverBytes + 1, 'x')); },
       "larger than a handover can be"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fs.recursive_remove(folder(), ec);
    fs.remove(dir / "elsewhere", ec);
    handover().discard();                                                       // makes the private folder
    if (std::string(c.name) == "another user's" && ::geteuid() != 0) continue;  // only root can give files away
    c.lay();
    std::string why;
    const auto taken = handover().take(server.productManifestUrl(), why);
    EXPECT_EQ(taken.has_value(), *c.reason == '\0') << why;
    if (*c.reason != '\0') {
      EXPECT_NE(why.find(c.reason), std::string::npos) << why;
    }
  }
  // A handover is given once per start and taken by each later step; discarded, it is gone.
  give(handed("2.0"));
  std::string why;
  EXPECT_TRUE(handover().take(server.productManifestUrl(), why));
  EXPECT_TRUE(handover().take(server.productManifestUrl(), why));
  handover().discard();
  EXPECT_FALSE(handover().take(server.productManifestUrl(), why));
  // Without a key nothing is given or taken.
  EXPECT_FALSE(handover("").give(handed("2.0")));
  EXPECT_FALSE(handover("").take(server.productManifestUrl(), why));
}

// The service publishes 3.0; the handover holds the manifest of 2.0 that an earlier step of
// the start decided on. Which one the decision used tells whether the service was asked.
TEST_F(HandoverTest, TheDecisionUsesAFitHandoverAndOtherwiseAsksTheService) {
  server.setProductManifest(productOffering("3.0"));
  struct Case {
    const char* name;
    HandedManifest given;
    std::string decided;
  };
  HandedManifest otherUrl = handed("2.0");
  otherUrl.url = server.productManifestUrl() + "?channel=other";
  const Case cases[] = {
      {"fresh", handed("2.0"), "2.0"},
      {"stale", handed("2.0", Clock::now() - 2 * ManifestHandover::freshFor), "3.0"},
      {"of another URL", otherUrl, "3.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(handover().give(c.given));
    const Decided d = decide(handover());
    EXPECT_EQ(d.core, c.decided);
    EXPECT_EQ(d.handedOver, c.decided == "2.0");
    EXPECT_EQ(d.asked, c.decided == "2.0" ? 0 : 1);
  }
  // A step that asked the service hands what it got to the next: that one asks nothing.
  handover().discard();
  EXPECT_EQ(decide(handover(), {}, true).asked, 1);
  const Decided next = decide(handover());
  EXPECT_EQ(next.core, "3.0");
  EXPECT_EQ(next.asked, 0);
  EXPECT_TRUE(logged("Using the product manifest this start fetched"));
}

// A handover past its freshness that carries its answer's validator is asked again with one
// conditional request: unchanged (304), its bytes are used and handed on as fresh; changed,
// the new bytes are; without a validator, the manifest is fetched whole.
TEST_F(HandoverTest, AStaleHandoverIsAskedAgainWithOneConditionalRequest) {
  server.setProductManifest(productOffering("3.0"));
  ASSERT_EQ(decide(handover(), {}, true).asked, 1);
  std::string why;
  const auto fetched = handover().take(server.productManifestUrl(), why);
  ASSERT_TRUE(fetched) << why;
  ASSERT_FALSE(fetched->etag.empty()) << "the validator of the answer is handed over";
  HandedManifest stale = *fetched;
  stale.fetched = Clock::now() - 2 * ManifestHandover::freshFor;
  HandedManifest withoutValidator = stale;
  withoutValidator.etag.clear();
  struct Case {
    const char* name;
    HandedManifest given;
    std::string published;
    std::string decided;
    bool unchanged;  // answered 304
  } cases[] = {
      {"unchanged", stale, "3.0", "3.0", true},
      {"changed since", stale, "4.0", "4.0", false},
      {"without a validator", withoutValidator, "3.0", "3.0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.setProductManifest(productOffering(c.published));
    ASSERT_TRUE(handover().give(c.given));
    const int notModified = server.notModified();
    const Decided d = decide(handover(), {}, true);
    EXPECT_EQ(d.core, c.decided);
    EXPECT_EQ(d.asked, 1);
    EXPECT_EQ(server.notModified() - notModified, c.unchanged ? 1 : 0);
    EXPECT_EQ(d.handedOver, c.unchanged);
    // What the step had, revalidated or fetched, it hands on fresh: the next asks nothing.
    EXPECT_EQ(decide(handover()).asked, 0);
  }
  EXPECT_TRUE(logged("The product manifest handed over is unchanged (HTTP 304); it is used."));
}

TEST_F(HandoverTest, ABuildThatChecksSignaturesChecksAHandedManifestAgain) {
  const signing::SigningKey studio = signing::SigningKey::generate();
  const signing::SigningKey stranger = signing::SigningKey::generate();
  auto sign = [&](const std::string& manifest, const signing::SigningKey& by, signing::UtcTime expires) {
    std::string problem;
    const auto d = signing::signManifest(
        by, {manifest, "/v1/products/launcher/abc/linux.json", 7, expires, {{coreUrl, signing::sha256Hex("core")}}},
        problem);
    EXPECT_TRUE(d) << problem;
    return d ? signing::writeManifestSignature(*d) : std::string();
  };
  const auto now = std::chrono::floor<std::chrono::seconds>(Clock::now());
  server.setProductManifest(productOffering("3.0"));
  const std::string current = sign(productOffering("3.0"), studio, now + 24h);
  server.setProductSignature(current);
  signing::SignedManifest signedForm;
  signedForm.manifest = productOffering("3.0");
  std::string problem;
  signedForm.signature = signing::readManifestSignature(current, problem).value();
  server.setSignedProductManifest(signing::writeSignedManifest(signedForm));

  struct Case {
    const char* name;
    std::string signature;  // handed over with the manifest of 2.0
    std::string decided;
  };
  const Case cases[] = {
      {"signed", sign(productOffering("2.0"), studio, now + 24h), "2.0"},
      {"signed by a stranger", sign(productOffering("2.0"), stranger, now + 24h), "3.0"},
      {"expired since", sign(productOffering("2.0"), studio, now - 1s), "3.0"},
      {"the signature of other bytes", sign(productOffering("3.0"), studio, now + 24h), "3.0"},
      {"no signature", "", "3.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandedManifest m = handed("2.0");
    m.signature = c.signature;
    ASSERT_TRUE(handover().give(m));
    const Decided d = decide(handover(), {studio.publicKey()});
    EXPECT_EQ(d.core, c.decided);
    EXPECT_EQ(d.asked, c.decided == "2.0" ? 0 : 1);
    EXPECT_EQ(d.askedSigned, 0) << "the signed form carries its signature";
  }
  // What a keyed step fetched, it hands over with its signature, which the next checks.
  handover().discard();
  ASSERT_EQ(decide(handover(), {studio.publicKey()}, true).asked, 1);
  const Decided next = decide(handover(), {studio.publicKey()});
  EXPECT_EQ(next.core, "3.0");
  EXPECT_EQ(next.asked + next.askedSigned, 0);

  // Stale, with the validator of the manifest's answer: found unchanged, its signature is
  // checked again, and one that fails makes the step fetch the manifest whole.
  handover().discard();
  ASSERT_EQ(decide(handover(), {}, true).asked, 1);  // a build without keys: the plain answer's validator
  std::string why;
  auto stale = handover().take(server.productManifestUrl(), why);
  ASSERT_TRUE(stale && !stale->etag.empty()) << why;
  stale->fetched = Clock::now() - 2 * ManifestHandover::freshFor;
  const struct {
    const char* name;
    std::string signature;
    bool used;
  } staleCases[] = {{"signed", current, true},
                    {"signed by a stranger", sign(productOffering("3.0"), stranger, now + 24h), false}};
  for (const auto& c : staleCases) {
    SCOPED_TRACE(std::string("stale, ") + c.name);
    stale->signature = c.signature;
    ASSERT_TRUE(handover().give(*stale));
    const Decided d = decide(handover(), {studio.publicKey()});
    EXPECT_EQ(d.core, "3.0");
    EXPECT_EQ(d.handedOver, c.used);
    EXPECT_EQ(d.asked, c.used ? 1 : 2);  // the conditional request, then the signed form
  }
}

}  // namespace
