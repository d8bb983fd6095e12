/*
 * Collects what the product manifests list for one component, sorts it by release date and then
 * reads release manifests from the newest down until enough have passed every check. Anything
 * unreadable or inconsistent is passed over without a report, so the result may be shorter than
 * asked.
 */
#include "earlier_releases.h"

#include <algorithm>
#include <set>

#include "codec/sha1.h"
#include "tree_index.h"

namespace publisher {

std::vector<EarlierRelease> earlierReleases(const fs::base_filesystem& filesystem, const fs::path& dist,
                                            const fs::path& productRelative, const std::string& component,
                                            std::size_t count) {
  std::vector<tessel::Release> listed;
  if (count == 0) return {};
  for (const fs::path& file : familyFiles(filesystem, dist, productRelative)) {
    std::string error;
    const auto text = readBounded(filesystem, dist / file, manifestLimit, error);
    const auto product = text ? tessel::readProductManifest(*text) : std::nullopt;
    // The placeholder iterator is never compared: the test below looks at product first.
    const auto releases = product ? product->find(component) : tessel::ProductManifest::const_iterator();
    if (!product || releases == product->end()) continue;
    listed.insert(listed.end(), releases->second.begin(), releases->second.end());
  }
  // Newest first; within a product manifest its order (newest first) is kept.
  std::stable_sort(listed.begin(), listed.end(), [](const tessel::Release& a, const tessel::Release& b) {
    return a.version.released > b.version.released;
  });
  std::vector<EarlierRelease> out;
  std::set<std::string> seen;
  for (const tessel::Release& r : listed) {
    // Only accepted releases count, so a skipped one is made up for by the next older one, and
    // nothing is read once the count is reached.
    if (out.size() == count) break;
    // Several channels may list the same release manifest; its first entry in the sorted list
    // decides.
    if (!seen.insert(r.manifest.sha1).second) continue;
    const auto treeFile = treeFileOfUrl(r.manifest.url);
    if (!treeFile) continue;
    std::string error;
    auto text = readBounded(filesystem, dist / fs::path::fromUnixyPath(*treeFile), manifestLimit, error);
    // The bytes must match the hash that the product manifest gives, or the text would not be the
    // release it lists.
    if (!text || sha1(*text) != r.manifest.sha1) continue;
    auto manifest = tessel::readReleaseManifest(*text);
    if (!manifest) continue;
    out.push_back(
        {r.version.name, r.version.released, r.manifest.sha1, *treeFile, std::move(*text), std::move(*manifest)});
  }
  return out;
}

}  // namespace publisher
