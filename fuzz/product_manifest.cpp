// The product manifest as the launcher reads it from the service.
#include "fuzz_support.h"

// Each input runs every release list through three selection strategies, not just the one a given
// launcher would use.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzSetUp();
  const tessel::product p = tessel::product::fromTesselManifestContents(fuzzText(data, size));
  if (p.valid) {
    for (const auto& [name, releases] : p.releases) {
      for (auto strategy : {tessel::SelectionStrategy::StableVersions, tessel::SelectionStrategy::Snapshots,
                            tessel::SelectionStrategy::ControlledExperiment}) {
        // The result is dropped, since only a crash counts.
        tessel::selectSuitableRelease(releases, strategy, static_cast<unsigned>(size));
      }
    }
  }
  return 0;
}
