/*
 * Covers the single document that carries a manifest together with its signature. signedForm signs
 * and pairs the two, writeSignedManifest turns them into text, and fetched reads that text and
 * checks it as a launcher would. The manifest travels as a JSON string, and its digest covers the
 * exact bytes, so escaping and unescaping must not alter one of them.
 */
#include "signing/signed_manifest.h"

#include <gtest/gtest.h>

#include "signing/manifest_check.h"

namespace {

using namespace std::chrono_literals;
using signing::Refusal;

const std::string path = "/v1/products/launcher/abc/linux.json";
const signing::UtcTime now = *signing::parseUtcTime("2030-06-01T00:00:00Z");

const signing::SigningKey& studioKey() {
  static const signing::SigningKey key = signing::SigningKey::generate();
  return key;
}

signing::SignedManifest signedForm(const std::string& manifest, unsigned long long serial = 7) {
  std::string problem;
  const auto d = signing::signManifest(studioKey(), {manifest, path, serial, now + 24h, {}}, problem);
  EXPECT_TRUE(d) << problem;
  signing::SignedManifest s;
  s.manifest = manifest;
  // A failed signing leaves the signature at its defaults, after the failure has been recorded
  // above.
  if (d) s.signature = *d;
  return s;
}

// What a launcher makes of the text it fetched.
signing::Verdict fetched(const std::string& text, unsigned long long highest = 0) {
  std::string problem;
  const auto document = signing::readSignedManifest(text, problem);
  // Text that cannot be read becomes a Malformed verdict with the reader's problem as detail, so
  // callers handle one result type.
  if (!document) return {Refusal::Malformed, problem, {}};
  return signing::checkSignedManifest({studioKey().publicKey()}, *document, path, now, highest);
}

}  // namespace

// The manifest's bytes come back exactly as they were signed, whatever they hold.
TEST(SignedManifest, CarriesTheManifestsBytesExactly) {
  // Mixes tabs, both line endings, escaped quotes and backslashes, and UTF-8 sequences of two and
  // four bytes. Normalising any of them would change the digest.
  const std::string manifest =
      "{\n\t\"launcher-core\" : [],\r\n\t\"note\" : \"caf\xc3\xa9 \\\\ \\\" \xf0\x9f\x8e\xae\"\n}\n";
  const std::string text = signing::writeSignedManifest(signedForm(manifest));
  std::string problem;
  const auto read = signing::readSignedManifest(text, problem);
  ASSERT_TRUE(read) << problem;
  EXPECT_EQ(read->manifest, manifest);
  EXPECT_TRUE(fetched(text).accepted()) << fetched(text).detail;
}

// The form stands on its own: whatever is changed in it, or paired from elsewhere, is refused.
TEST(SignedManifest, APairThatWasNotSignedTogetherIsRefused) {
  const signing::SignedManifest older = signedForm(R"({"launcher-core": []})", 7);
  const signing::SignedManifest newer = signedForm(R"({"jre-x64": []})", 8);
  // The pairs are changed after signing, and the writer accepts them as they are. A changed
  // manifest no longer matches the signed digest, giving WrongManifest; a changed serial breaks
  // the signature over the fields, giving BadSignature.
  signing::SignedManifest torn = newer;
  torn.manifest = older.manifest;
  signing::SignedManifest edited = newer;
  // A space after the opening brace leaves the JSON meaning the same, yet the bytes differ and
  // that is enough.
  edited.manifest.insert(1, " ");
  signing::SignedManifest raised = older;
  raised.signature.serial = 9;

  struct Case {
    const char* name;
    std::string text;
    unsigned long long highest;
    Refusal expected;
  } cases[] = {
      {"as signed", signing::writeSignedManifest(newer), 0, Refusal::None},
      {"an older manifest under the newer signature", signing::writeSignedManifest(torn), 0, Refusal::WrongManifest},
      {"one byte added to the manifest", signing::writeSignedManifest(edited), 0, Refusal::WrongManifest},
      {"a serial raised afterwards", signing::writeSignedManifest(raised), 0, Refusal::BadSignature},
      {"older than what was accepted", signing::writeSignedManifest(older), 8, Refusal::RolledBack},
  };
  for (const Case& c : cases) EXPECT_EQ(fetched(c.text, c.highest).refusal, c.expected) << c.name;
}

TEST(SignedManifest, OnlyBoundedDocumentsOfItsFormAreRead) {
  // The largest manifest a launcher reads, in the characters that escaping doubles, fits.
  const std::string largest = signing::writeSignedManifest(signedForm(std::string(4 << 20, '"')));
  EXPECT_LE(largest.size(), signing::maxSignedManifestSize);
  std::string problem;
  EXPECT_TRUE(signing::readSignedManifest(largest, problem)) << problem;

  const std::string good = signing::writeSignedManifest(signedForm("{}"));
  const std::string unknownKey = good.substr(0, good.rfind('}')) + ",\"sig\": \"x\"}";
  // Its signature fields keep their defaults, so the document has the right shape but no usable
  // values.
  signing::SignedManifest unsignedForm;
  unsignedForm.manifest = "{}";
  for (const std::string& bad :
       {std::string(signing::maxSignedManifestSize + 1, ' '), std::string(), std::string("<html>404</html>"),
        std::string(R"({"manifest": "{}"})"), unknownKey, signing::writeSignedManifest(unsignedForm)}) {
    // Only the first 80 characters are printed, since one of the texts is longer than the size
    // limit.
    EXPECT_FALSE(signing::readSignedManifest(bad, problem)) << bad.substr(0, 80);
    EXPECT_FALSE(problem.empty());
    for (const char c : problem) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << "the problem quotes raw bytes: " << problem;
  }
}
