// The signature document beside a product manifest, as the launcher reads and checks it.
#include "fuzz_support.h"
#include "signing/manifest_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzSetUp();
  static const signing::PublicKey key = *signing::publicKeyFromHex(
      "c853ad0f0cd2b619aea92ceec4fd56a24d6499d584ce79257e45cfd8139b60a7");
  const std::string text = fuzzText(data, size);
  const signing::Verdict verdict = signing::checkManifest({key}, {"{}", "/v1/products/launcher/abc/linux.json", text},
                                                          *signing::parseUtcTime("2030-06-01T00:00:00Z"), 7);
  if (verdict.accepted()) signing::canonicalBytes(verdict.signature);
  return 0;
}
