/*
 * Checks the decision whether a fetched manifest may be used. A request is signed into a document,
 * then checkManifest gets the trusted keys, the manifest with its path and document, the current
 * time and the highest serial accepted so far. Each table row departs from the good case in one
 * respect, so the expected refusal has a single cause. Time is passed in as a fixed value, which
 * keeps the expiry cases independent of the clock.
 */
#include "signing/manifest_check.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using signing::Refusal;

const std::string manifest = R"({"launcher-core": []})";
const std::string path = "/v1/products/launcher/abc/linux.json";
const signing::UtcTime now = *signing::parseUtcTime("2030-06-01T00:00:00Z");

// Generated on first use and then kept, so documents signed in one helper verify against the key
// used in another.
const signing::SigningKey& studioKey() {
  static const signing::SigningKey key = signing::SigningKey::generate();
  return key;
}

signing::SigningRequest request() {
  return signing::SigningRequest{
      manifest, path, 7, now + 24h, {{"https://cdn.example/manifests/r.json", signing::sha256Hex("release")}}};
}

std::string documentSignedBy(const signing::SigningKey& key, const signing::SigningRequest& r) {
  std::string problem;
  const auto d = signing::signManifest(key, r, problem);
  // ASSERT_TRUE cannot be used in a function that returns a value, so a failure is recorded and an
  // empty document is returned.
  EXPECT_TRUE(d) << problem;
  return d ? signing::writeManifestSignature(*d) : std::string();
}

}  // namespace

TEST(ManifestCheck, Table) {
  // A build moving to a new key trusts both.
  const signing::SigningKey nextKey = signing::SigningKey::generate();
  const signing::SigningKey strangerKey = signing::SigningKey::generate();
  const std::string good = documentSignedBy(studioKey(), request());
  // Edits the request before signing, so the signature stays valid and only the edited field can
  // cause a refusal.
  auto with = [](auto edit) {
    signing::SigningRequest r = request();
    edit(r);
    return documentSignedBy(studioKey(), r);
  };
  // A signed field changed afterwards: the serial raised past what a client accepted.
  std::string raisedSerial = good;
  // The search text is exactly 12 characters and depends on the writer's spacing around the colon.
  // If that changed, find would return npos and replace would throw.
  raisedSerial.replace(raisedSerial.find("\"serial\" : 7"), 12, "\"serial\" : 9");
  std::string changedManifest = manifest;
  changedManifest[2] = 'L';

  struct Case {
    const char* name;
    std::string document;
    std::string manifest;
    std::string path;
    // A serial must not be below this value: 7 passes against 0 and 7, and is refused against 8.
    // An expiry equal to now already counts as expired.
    unsigned long long highestSerial;
    Refusal expected;
  } cases[] = {
      {"good", good, manifest, path, 0, Refusal::None},
      {"serial equal to the accepted one", good, manifest, path, 7, Refusal::None},
      {"serial lower than the accepted one", good, manifest, path, 8, Refusal::RolledBack},
      {"signed by the next key", documentSignedBy(nextKey, request()), manifest, path, 0, Refusal::None},
      {"wrong key", documentSignedBy(strangerKey, request()), manifest, path, 0, Refusal::BadSignature},
      {"a signed field changed", raisedSerial, manifest, path, 0, Refusal::BadSignature},
      {"one byte of the manifest changed", good, changedManifest, path, 0, Refusal::WrongManifest},
      {"wrong path", good, manifest, "/v1/products/launcher/other/linux.json", 0, Refusal::WrongPath},
      {"expired", with([](signing::SigningRequest& r) { r.expires = now - 1s; }), manifest, path, 0, Refusal::Expired},
      {"expiring this second", with([](signing::SigningRequest& r) { r.expires = now; }), manifest, path, 0,
       Refusal::Expired},
      {"oversized", good + std::string(signing::maxSignatureDocumentSize, ' '), manifest, path, 0, Refusal::Malformed},
      {"garbage", "\x89PNG\r\n\x1a\n", manifest, path, 0, Refusal::Malformed},
      {"empty", "", manifest, path, 0, Refusal::Malformed},
  };
  for (const Case& c : cases) {
    // The studio key is second in the list, so the good rows also prove that keys after the first
    // are tried.
    const signing::Verdict v = signing::checkManifest({nextKey.publicKey(), studioKey().publicKey()},
                                                      {c.manifest, c.path, c.document}, now, c.highestSerial);
    EXPECT_EQ(v.refusal, c.expected) << c.name << ": " << v.detail;
    EXPECT_EQ(v.accepted(), c.expected == Refusal::None) << c.name;
  }
}

TEST(ManifestCheck, AcceptedDocumentCarriesItsSerialAndReleaseDigests) {
  const signing::Verdict v = signing::checkManifest({studioKey().publicKey()},
                                                    {manifest, path, documentSignedBy(studioKey(), request())}, now, 0);
  ASSERT_TRUE(v.accepted()) << v.detail;
  EXPECT_EQ(v.signature.serial, 7u);
  EXPECT_EQ(v.signature.releaseManifests.at("https://cdn.example/manifests/r.json"), signing::sha256Hex("release"));
}

TEST(ManifestCheck, RefusalsNameTheirReason) {
  EXPECT_EQ(signing::describe(Refusal::Expired), "The update information has expired");
  // Well-formed JSON without any fields: the detail must name a missing one, here the path.
  const signing::Verdict v = signing::checkManifest({studioKey().publicKey()}, {manifest, path, "{}"}, now, 0);
  EXPECT_EQ(v.refusal, Refusal::Malformed);
  EXPECT_NE(v.detail.find("path"), std::string::npos) << v.detail;
}

TEST(ManifestCheck, FieldsThatCannotBeSignedAreRefused) {
  signing::SigningRequest r = request();
  // The signed text has one field per line, so a newline in the path could pass for another field.
  // Signing refuses it and names the field.
  r.urlPath = "/a\nb";
  std::string problem;
  EXPECT_FALSE(signing::signManifest(studioKey(), r, problem));
  EXPECT_NE(problem.find("path"), std::string::npos);
}
