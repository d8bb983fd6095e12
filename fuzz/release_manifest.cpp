// A release manifest into the release model, with the checks against hostile paths; the
// streaming reader the updater uses must agree with the reference reader on every input.
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "fuzz_support.h"
#include "release_readers.h"
#include "tessel/release.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzSetUp();
  const std::string text = fuzzText(data, size);
  std::cerr.setstate(std::ios::badbit);  // where the release builder reports each refusal
  const std::string disagreement = testsupport::readersDisagree(text);
  const tessel::release r = tessel::release::fromTesselManifestContents(text);
  std::cerr.clear();
  if (!disagreement.empty()) {
    std::fprintf(stderr, "%s", disagreement.c_str());
    std::abort();
  }
  if (!r.valid) return 0;
  // A valid release never names anything outside its folder, nor a staged file outside the
  // staging folder.
  auto inside = [](const brelin::filesystem::path& p) {
    if (p.is_absolute()) return false;
    for (const auto& c : p.components) {
      if (c == "..") return false;
    }
    return true;
  };
  for (const auto& [p, f] : r.files) {
    if (!inside(p) || p.components.empty() || !tessel::isSha1Text(f.sha1)) std::abort();
  }
  for (const auto& [p, t] : r.links) {
    if (!inside(p) || p.components.empty() || r.directories.count(p) != 0) std::abort();
  }
  for (const auto& d : r.directories) {
    if (!inside(d)) std::abort();
  }
  return 0;
}
