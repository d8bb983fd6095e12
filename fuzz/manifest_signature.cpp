// The signature of a product manifest as the launcher reads and checks it: the signature
// document beside the manifest, and the signed form that carries both (the same bytes are
// tried as each).
#include "fuzz_support.h"
#include "signing/manifest_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzSetUp();
  static const signing::PublicKey key =
      *signing::publicKeyFromHex("c853ad0f0cd2b619aea92ceec4fd56a24d6499d584ce79257e45cfd8139b60a7");
  const std::string text = fuzzText(data, size);
  const std::string path = "/v1/products/launcher/abc/linux.json";
  const signing::UtcTime now = *signing::parseUtcTime("2030-06-01T00:00:00Z");
  const signing::Verdict verdict = signing::checkManifest({key}, {"{}", path, text}, now, 7);
  if (verdict.accepted()) signing::canonicalBytes(verdict.signature);
  std::string problem;
  if (const auto signedForm = signing::readSignedManifest(text, problem)) {
    const signing::Verdict v = signing::checkSignedManifest({key}, *signedForm, path, now, 7);
    if (v.accepted()) signing::canonicalBytes(v.signature);
  }
  return 0;
}
