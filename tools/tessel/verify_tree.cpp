// tessel verify: every manifest of the tree parses and every content it names is there with
// the right SHA-1 and size.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

#include "codec/sha1.h"
#include "log/log_system.h"
#include "publisher.h"
#include "tessel/manifests.h"

namespace fs = std::filesystem;

int verifyTree(const std::string& dist) {
  tessel::init();
  logging::setLogHandler([](std::string_view line) { std::cerr << line << "\n"; });
  std::vector<std::string> problems;
  std::set<std::string> checked;
  auto checkContent = [&](const std::string& url, const std::string& sha, unsigned long long size, const std::string& what) {
    if (!checked.insert(url + " " + sha).second) return;
    const std::string file = fileForUrl(dist, url);
    std::error_code ec;
    if (file.empty() || !fs::is_regular_file(file, ec)) {
      problems.push_back(what + ": " + url + " is missing");
      return;
    }
    const std::string bytes = readAll(file);
    if (bytes.size() != size) problems.push_back(what + ": " + url + " has " + std::to_string(bytes.size()) + " bytes, not " + std::to_string(size));
    if (sha1(bytes) != sha) problems.push_back(what + ": " + url + " has the wrong SHA-1");
  };

  std::error_code ec;
  std::size_t releases = 0;
  std::size_t products = 0;
  for (auto it = fs::recursive_directory_iterator(dist, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file() || it->path().extension() != ".json") continue;
    const std::string text = readAll(it->path());
    const std::string name = it->path().lexically_relative(dist).generic_string();
    if (name.rfind("manifests/", 0) == 0) {
      ++releases;
      const auto manifest = tessel::readReleaseManifest(text);
      if (!manifest) {
        problems.push_back(name + " is not a valid release manifest");
        continue;
      }
      for (const auto& [path, entry] : manifest->files) {
        for (const auto& [kind, download] : entry.downloads) checkContent(download.url, download.sha1, download.size, name + " " + path);
      }
    } else {
      ++products;
      const auto product = tessel::readProductManifest(text);
      if (!product) {
        problems.push_back(name + " is not a valid product manifest");
        continue;
      }
      for (const auto& [component, list] : *product) {
        for (const auto& r : list) checkContent(r.manifest.url, r.manifest.sha1, r.manifest.size, name + " " + component + " " + r.version.name);
      }
    }
  }
  if (ec) problems.push_back("cannot read " + dist + ": " + ec.message());
  for (const std::string& p : problems) std::cout << p << "\n";
  std::cout << releases << " release manifests, " << products << " product manifests, " << checked.size()
            << " contents checked, " << problems.size() << " problems\n";
  return problems.empty() ? 0 : 1;
}
