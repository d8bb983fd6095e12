/*
 * Pins the signature document at two levels: the canonical bytes that are signed, and the JSON
 * that carries the fields and the signature. The canonical text and a signature from a fixed seed
 * are compared with constants, so an accidental format change shows up at once. The JSON side is
 * checked by a round trip, then by spoiling one field at a time and by testing the size limit.
 * Reading judges form only; whether a signature is genuine is not decided here.
 */
#include "signing/manifest_signature.h"

#include <gtest/gtest.h>

#include "signing/keys.h"
#include "util/hex.h"

namespace {

signing::ManifestSignature sample() {
  signing::ManifestSignature d;
  d.path = "/v1/products/launcher/abc/linux.json";
  d.sha256 = std::string(64, 'a');
  d.serial = 12;
  d.expires = "2030-01-02T03:04:05Z";
  // Listed with b before a, so that the canonical text can show its own order by URL.
  d.releaseManifests = {{"https://cdn.example/manifests/b.json", std::string(64, 'b')},
                        {"https://cdn.example/manifests/a.json", std::string(64, 'c')}};
  // Has the right length and digits but signs nothing, which is enough for the reader.
  d.signature = std::string(128, 'd');
  return d;
}

}  // namespace

// Every build in players' hands checks this exact form: it may never change.
TEST(ManifestSignature, CanonicalBytesAreFixed) {
  // Every line, the last included, ends in a newline, and the signature itself is not part of the
  // text. Releases are sorted by URL: a.json comes first with its digest of c's.
  EXPECT_EQ(signing::canonicalBytes(sample()),
            "blockvale-manifest-signature-v1\n"
            "path /v1/products/launcher/abc/linux.json\n"
            "sha256 " +
                std::string(64, 'a') +
                "\n"
                "serial 12\n"
                "expires 2030-01-02T03:04:05Z\n"
                "release " +
                std::string(64, 'c') +
                " https://cdn.example/manifests/a.json\n"
                "release " +
                std::string(64, 'b') + " https://cdn.example/manifests/b.json\n");
}

// Plain Ed25519 (openssl pkeyutl -sign -rawin gives the same bytes for this seed and text).
TEST(ManifestSignature, KnownKeyGivesKnownSignature) {
  // Ed25519 signatures are deterministic, so a fixed seed and text can be compared with a
  // constant.
  const auto key =
      signing::SigningKey::fromKeyFile("blockvale-manifest-signing-key-v1\n" + std::string(64, '7') + "\n");
  ASSERT_TRUE(key);
  EXPECT_EQ(signing::toHex(key->publicKey()), "c853ad0f0cd2b619aea92ceec4fd56a24d6499d584ce79257e45cfd8139b60a7");
  EXPECT_EQ(util::toHex(key->sign(signing::canonicalBytes(sample()))),
            "f3cb7aadb579dee5429d5c1bf65023c9d0855181af885b9835f7561e9e8d7ce7"
            "d46c9bdb04c967af7e578ca7fb7a3f7226b8bcd856dc72fc34ca16fce2e0c909");
}

TEST(ManifestSignature, JsonRoundTrip) {
  const std::string text = signing::writeManifestSignature(sample());
  std::string problem;
  const auto read = signing::readManifestSignature(text, problem);
  ASSERT_TRUE(read) << problem;
  EXPECT_EQ(signing::canonicalBytes(*read), signing::canonicalBytes(sample()));
  // Compared separately because the canonical bytes leave the signature out.
  EXPECT_EQ(read->signature, sample().signature);
}

TEST(ManifestSignature, AnythingOutOfFormIsRefused) {
  using Edit = void (*)(signing::ManifestSignature&);
  // The first part of each pair is text the problem must contain, so a refusal for another reason
  // fails the test. Digests must be lower case here, and the "a\0b" URL needs its explicit length
  // because a plain literal would end at the null byte.
  const std::pair<const char*, Edit> edits[] = {
      {"path", [](signing::ManifestSignature& d) { d.path = "v1/linux.json"; }},
      {"path", [](signing::ManifestSignature& d) { d.path = "/v1/linux.json\nserial 99"; }},
      {"path", [](signing::ManifestSignature& d) { d.path.clear(); }},
      {"sha256", [](signing::ManifestSignature& d) { d.sha256 = std::string(64, 'A'); }},
      {"sha256", [](signing::ManifestSignature& d) { d.sha256 = std::string(40, 'a'); }},
      {"expires", [](signing::ManifestSignature& d) { d.expires = "2030-01-02"; }},
      {"release manifest URL",
       [](signing::ManifestSignature& d) { d.releaseManifests[std::string("a\0b", 3)] = std::string(64, 'e'); }},
      {"release manifest's SHA-256", [](signing::ManifestSignature& d) { d.releaseManifests["u"] = "e"; }},
      {"signature", [](signing::ManifestSignature& d) { d.signature.pop_back(); }},
  };
  for (const auto& [field, edit] : edits) {
    signing::ManifestSignature d = sample();
    edit(d);
    std::string problem;
    // The writer passes the spoiled value through, so it is the reader that refuses it.
    EXPECT_FALSE(signing::readManifestSignature(signing::writeManifestSignature(d), problem));
    EXPECT_NE(problem.find(field), std::string::npos) << problem;
  }
}

TEST(ManifestSignature, OnlyBoundedSignatureDocumentsAreRead) {
  std::string text = signing::writeManifestSignature(sample());
  std::string problem;
  // Pads to exactly the limit. Trailing spaces are valid JSON whitespace, so with one more space
  // only the size can be the cause of the refusal.
  const std::string padded = text + std::string(signing::maxSignatureDocumentSize - text.size(), ' ');
  EXPECT_TRUE(signing::readManifestSignature(padded, problem)) << problem;
  EXPECT_FALSE(signing::readManifestSignature(padded + " ", problem));
  EXPECT_NE(problem.find("larger than 1048576 bytes"), std::string::npos);

  // Puts an extra member before the closing brace; unknown keys are refused rather than ignored.
  const std::string unknownKey = text.substr(0, text.rfind('}')) + ",\"keyId\": \"x\"}";
  for (const std::string& bad : {std::string(), std::string("garbage\x01\xff"), std::string("[]"), unknownKey,
                                 std::string(R"({"serial": -1})")}) {
    EXPECT_FALSE(signing::readManifestSignature(bad, problem)) << bad;
    // Holds whether char is signed or not: a byte such as 0xff is either negative or above 0x7f.
    for (const char c : problem) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << "the problem quotes raw bytes: " << problem;
  }
}
