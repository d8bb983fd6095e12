// tessel publish: adds a release to the product manifest of a channel, newest first.
#include <json/reader.h>
#include <json/writer.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "codec/sha1.h"
#include "config/build_config.h"
#include "publisher.h"
#include "reflection/json.h"
#include "tessel/manifests.h"

namespace fs = std::filesystem;

namespace {

std::string nowUtc() {
  const auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&t));
  return text;
}

}  // namespace

std::string readAll(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string fileForUrl(const std::string& dist, const std::string& url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string::npos) return {};
  const std::size_t pathStart = url.find('/', scheme + 3);
  if (pathStart == std::string::npos) return {};
  const fs::path relative = fs::path(url.substr(pathStart + 1)).lexically_normal();
  if (relative.empty() || *relative.begin() == "..") return {};
  return (fs::path(dist) / relative).string();
}

int publishRelease(const PublishOptions& o) {
  if (o.component.empty() || o.version.empty()) {
    std::cerr << "tessel: a release needs a component name and a version\n";
    return 2;
  }
  std::string manifestUrl = o.manifest;
  std::string manifestFile = fileForUrl(o.dist, o.manifest);
  if (manifestFile.empty()) {  // a file path: its URL follows from the base URL
    manifestFile = o.manifest;
    if (o.baseUrl.empty()) {
      std::cerr << "tessel: --manifest names a file; give --base-url too\n";
      return 2;
    }
    manifestUrl = o.baseUrl + "/manifests/" + fs::path(o.manifest).filename().string();
  }
  std::error_code ec;
  if (!fs::is_regular_file(manifestFile, ec)) {
    std::cerr << "tessel: no release manifest at " << manifestFile << "\n";
    return 2;
  }
  const std::string manifest = readAll(manifestFile);
  tessel::init();
  if (!tessel::readReleaseManifest(manifest)) {
    std::cerr << "tessel: " << manifestFile << " is not a valid release manifest\n";
    return 1;
  }

  std::string productUrl = BuildConfig.manifestUrl;
  if (o.channel != "release") productUrl = tessel::getManifestUrlForChannel("launcher", productUrl, o.channel);
  const std::string productFile = fileForUrl(o.dist, productUrl);
  if (productFile.empty()) {
    std::cerr << "tessel: the build's manifest URL " << productUrl << " has no path\n";
    return 2;
  }
  Json::Value product(Json::objectValue);
  if (fs::exists(productFile, ec)) {
    std::istringstream in(readAll(productFile));
    std::string errors;
    if (!Json::parseFromStream(Json::CharReaderBuilder(), in, &product, &errors) || !product.isObject()) {
      std::cerr << "tessel: " << productFile << " is not a product manifest: " << errors << "\n";
      return 1;
    }
  }
  Json::Value release(Json::objectValue);
  release["availability"]["group"] = o.group;
  release["availability"]["progress"] = o.progress;
  release["manifest"]["sha1"] = sha1(manifest);
  release["manifest"]["size"] = Json::UInt64(manifest.size());
  release["manifest"]["url"] = manifestUrl;
  release["version"]["name"] = o.version;
  release["version"]["released"] = nowUtc();
  Json::Value releases(Json::arrayValue);
  releases.append(release);
  for (const Json::Value& r : product[o.component]) {
    if (r["version"]["name"].asString() != o.version) releases.append(r);  // republishing replaces
  }
  product[o.component] = releases;

  const std::string text = Json::writeString(Json::StreamWriterBuilder(), product);
  if (!tessel::readProductManifest(text)) {
    std::cerr << "tessel: the edited product manifest would not be readable; nothing written\n";
    return 1;
  }
  fs::create_directories(fs::path(productFile).parent_path(), ec);
  const std::string temporary = productFile + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) {
      std::cerr << "tessel: cannot write " << productFile << "\n";
      return 2;
    }
  }
  fs::rename(temporary, productFile, ec);
  if (ec) {
    std::cerr << "tessel: cannot write " << productFile << ": " << ec.message() << "\n";
    return 2;
  }
  std::cout << productUrl << "\n";
  return 0;
}
