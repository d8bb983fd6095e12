#include "launch/credits.h"

#include <curl/curl.h>
#include <json/version.h>
#include <sodium.h>
#include <zstd.h>

#include <mutex>
#include <set>

#include "launch/licence_texts.h"
#include "reflection/json.h"

extern "C" {
#include <7zVersion.h>
}

namespace {

std::string orUnknown(const char* text) { return text != nullptr ? std::string(text) : std::string("unknown"); }

// The TLS library libcurl was built with, as libcurl names it ("OpenSSL/3.0.19").
std::pair<std::string, std::string> curlTlsLibrary() {
  const std::string text = orUnknown(curl_version_info(CURLVERSION_NOW)->ssl_version);
  // "OpenSSL/3.0.19" splits into "OpenSSL" and "3.0.19"; text without a slash becomes the name,
  // with version "unknown".
  const std::size_t slash = text.find('/');
  if (slash == std::string::npos) return {text, "unknown"};
  return {text.substr(0, slash), text.substr(slash + 1)};
}

LicenseInfo curlEntry() {
  return {"libcurl", orUnknown(curl_version_info(CURLVERSION_NOW)->version), "https://curl.se/",
          licence_texts::libcurl};
}

// The version is the one libcurl reports, so both built-in documents carry the same zlib entry and
// the merge keeps one.
LicenseInfo zlibEntry() {
  return {"zlib", orUnknown(curl_version_info(CURLVERSION_NOW)->libz_version), "https://zlib.net/",
          licence_texts::zlib};
}

std::string document(const std::vector<LicenseInfo>& entries) {
  Credits c;
  c.libraries = entries;
  return reflection::json::toStyledText(reflection::json::serialize(c));
}

Credits& internalGetCredits() {
  static Credits credits;
  static std::once_flag once;
  // Concurrent first callers wait until the list is complete. The types are registered before the
  // first document is serialised. The second merge brings only zlib and libcurl, which the first
  // already added.
  std::call_once(once, [] {
    registerLicenseTypes();
    internalMergeCredits(credits, commonLicenses().c_str());
    internalMergeCredits(credits, curlLicenses().c_str());
  });
  return credits;
}

}  // namespace

std::string commonLicenses() {
  const auto [tlsName, tlsVersion] = curlTlsLibrary();
  return document({
      {"libsodium", sodium_version_string(), "https://libsodium.org/", licence_texts::libsodium},
      {"UTF8-CPP", licence_texts::utfcppVersion, "https://github.com/nemtrif/utfcpp", licence_texts::utfcpp},
      zlibEntry(),
      curlEntry(),
      {tlsName, tlsVersion, "https://www.openssl.org/", licence_texts::openssl},
      {"JsonCpp", JSONCPP_VERSION_STRING, "https://github.com/open-source-parsers/jsoncpp", licence_texts::jsoncpp},
      {"LZMA SDK", MY_VERSION, "https://www.7-zip.org/sdk.html", licence_texts::lzmaSdk},
      {"Zstandard", ZSTD_versionString(), "https://facebook.github.io/zstd/", licence_texts::zstd},
      {"GTK", licence_texts::gtkVersion, "https://www.gtk.org/", licence_texts::gtk},
  });
}

std::string curlLicenses() { return document({zlibEntry(), curlEntry()}); }

void registerLicenseTypes() { reflection::registerType<Credits>(); }

// Entries are the same when name and version both match. The one already in target then keeps its
// address and licence text, while another version of the same library is added. A null json is
// read as empty text.
void internalMergeCredits(Credits& target, const char* json) {
  registerLicenseTypes();
  Credits read;
  reflection::json::ParseRootContext ignored("Ignored");
  Json::Value value = reflection::json::valueFromString(json != nullptr ? json : "", ignored);
  reflection::json::deserialize(reflection::TypeInfo::get<Credits>(), &read, value, ignored);

  std::set<std::pair<std::string, std::string>> known;
  for (const LicenseInfo& l : target.libraries) known.emplace(l.name, l.version);
  for (const LicenseInfo& l : read.libraries) {
    // Each new pair is recorded as it is added, so repeats within the incoming document are
    // dropped too.
    if (known.emplace(l.name, l.version).second) target.libraries.push_back(l);
  }
}

Credits& getCredits() { return internalGetCredits(); }

void mergeCredits(const char* json) { internalMergeCredits(internalGetCredits(), json); }

std::string getSerializedCredits() {
  return reflection::json::toStyledText(reflection::json::serialize(internalGetCredits()));
}
