/*
 * Turns manifest text into reflected values, picks one release from a list and derives channel
 * URLs. Both manifest kinds are read through one template, which gives a value only when its parse
 * context holds no error and otherwise reports what the context gathered. The product factories
 * build on each other, from file to text to parsed value, and a failure at any step gives a
 * default product, whose `valid` is false.
 */
#include "tessel/manifests.h"

#include "codec/sha1.h"
#include "log/log_stream.h"
#include "reflection/json.h"
#include "report/streams.h"

namespace tessel {
namespace {

// Reads a value of type T at the document's root.
template <typename T>
void readRoot(T& value, Json::Value& json, reflection::json::ParseContext& context) {
  reflection::registerType<T>();
  reflection::json::deserialize(reflection::TypeInfo::get<T>(), &value, json, context);
}

}  // namespace

void init() {
  reflection::registerType<Downloadable>();
  reflection::registerType<SourceEntry>();
  reflection::registerType<ReleaseManifest>();
  reflection::registerType<Availability>();
  reflection::registerType<ReleaseVersion>();
  reflection::registerType<Release>();
  reflection::registerType<ProductManifest>();
}

template <typename T>
std::optional<T> readManifest(const std::string& text) {
  reflection::json::ParseRootContext context("ProductManifest.json");
  Json::Value json = reflection::json::valueFromString(text, context);
  T value{};
  readRoot(value, json, context);
  // Parsing and deserializing share one context, so this single check covers the errors of both.
  if (!context.hasErrors()) return value;
  reportManifestErrors(context.getErrors());
  return std::nullopt;
}

void reportManifestErrors(const reflection::json::ParseContext::Errors& errors) {
  for (const auto& [location, message] : errors)
    REPORT_EVENT << "Error parsing manifest: " << location << ": " << message;
}

// The template's body is visible only in this file, so a further manifest type needs its own
// instantiation here.
template std::optional<ProductManifest> readManifest<ProductManifest>(const std::string&);
template std::optional<ReleaseManifest> readManifest<ReleaseManifest>(const std::string&);

std::optional<ProductManifest> readProductManifest(const std::string& text) {
  return readManifest<ProductManifest>(text);
}

std::optional<ReleaseManifest> readReleaseManifest(const std::string& text) {
  return readManifest<ReleaseManifest>(text);
}

product product::fromTesselManifest(const ProductManifest& releases) { return product{releases, true, {}}; }

product product::fromTesselManifestContents(const std::string& text) {
  // Empty text gives an invalid product without a parse, so no error is reported for it.
  if (text.empty()) return {};
  auto parsed = readProductManifest(text);
  if (!parsed) return {};
  return fromTesselManifest(*parsed);
}

product product::fromTesselManifestFile(const brelin::filesystem::base_filesystem& fs,
                                        const brelin::filesystem::path& file, std::error_code& ec) {
  const std::string text = fs.read_regular_file(file, maxManifestFileBytes, false, ec);
  // Only a failed read leaves `ec` set; refused contents show in `valid` alone.
  if (ec) return {};
  return fromTesselManifestContents(text);
}

const Release* selectSuitableRelease(const std::vector<Release>& releases, SelectionStrategy strategy,
                                     unsigned int clientGroup) {
  if (releases.empty()) return nullptr;
  switch (strategy) {
    case SelectionStrategy::Snapshots: return &releases.front();
    case SelectionStrategy::StableVersions:
      for (const Release& r : releases) {
        // A negative progress reads as a large unsigned number: complete.
        if (static_cast<unsigned int>(r.availability.progress) > 99) return &r;
      }
      // With no release complete, the last in the list is taken, whatever its progress.
      return &releases.back();
    default:
      for (const Release& r : releases) {
        const auto progress = static_cast<unsigned int>(r.availability.progress);
        // Group and client together give a fixed number from 0 to 99, so raising the progress only
        // adds clients. Group 7 and client 12 give 11: refused at 10 per cent, taken at 25.
        if (progress != 0 && ((r.availability.group ^ clientGroup) % 100u) < progress) return &r;
      }
      return &releases.back();
  }
}

std::string getManifestUrlForChannel(const std::string& product, const std::string& manifestUrl,
                                     const std::string& channel) {
  const std::size_t slash = manifestUrl.rfind('/');
  const std::size_t dot = manifestUrl.rfind('.');
  if (slash == std::string::npos) return manifestUrl;
  // A dot before the last slash belongs to a folder or host, so the name then runs to the end.
  const std::size_t nameEnd = dot == std::string::npos || dot < slash ? manifestUrl.size() : dot;
  const std::string name = manifestUrl.substr(slash + 1, nameEnd - slash - 1);
  const std::string folder = manifestUrl.substr(0, slash);
  const std::size_t folderSlash = folder.rfind('/');
  const std::string base = folderSlash == std::string::npos ? std::string() : folder.substr(0, folderSlash + 1);
  // The hash replaces the manifest's own folder: product "p", channel "beta" and "x/old/list.json"
  // give "x/", the SHA-1 of "p_list_beta", then "/list.json".
  return base + sha1(product + "_" + name + "_" + channel) + "/" + name + ".json";
}

}  // namespace tessel
