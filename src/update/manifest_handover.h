// The product manifest one start fetched and checked, handed to the processes the start goes
// on in (the updater it runs, the instance it starts after an update), so that each decides
// again on the same manifest without asking the service again. It is a file of the player's
// own in a private folder beside the staging folder, sealed with a key that only this start's
// processes know (it travels in their environment), holding the manifest's URL, bytes and
// fetch time, the validators its answer carried (ETag, Last-Modified) and, in a build that
// checks signatures, the signature document, which the receiver checks again. A handover
// that is missing, not sealed by this start or of another URL is not used: the manifest is
// fetched again; one older than freshFor is asked again with a conditional request where it
// has a validator, and fetched again where it has none. One thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "config/settings.h"
#include "fs/filesystem.h"

namespace update {

struct HandedManifest {
  std::string url;
  std::string body;
  std::string signature;  // the signature document beside it; empty where none is checked
  std::chrono::system_clock::time_point fetched{};
  std::string etag;          // of the answer it came in; empty: none
  std::string lastModified;  // likewise
};

// The largest handover read: a product manifest and its signature document at their limits.
inline constexpr std::int64_t maxHandoverBytes = (6 << 20) + 64 * 1024;

// The sealed text of `m`, and `m` read back from such a text under the same key; an empty
// optional, with `problem` set, for anything else.
std::string sealHandover(const HandedManifest& m, std::string_view key);
std::optional<HandedManifest> openHandover(std::string_view text, std::string_view key, std::string& problem);

class ManifestHandover {
 public:
  // Long enough for the updater and the instance after a small update; a longer update's
  // relaunch asks again.
  static constexpr std::chrono::seconds freshFor{60};
  static constexpr const char* keyVariable = "BLOCKVALE_HANDOVER_KEY";
  static constexpr const char* fileName = "product-manifest";

  // The handover of this start, in a private folder under the run's temporary folder. The
  // key comes from the environment; with `begin` a start that has none makes one and puts it
  // there for the processes it starts. Without a key nothing is handed over.
  ManifestHandover(const brelin::filesystem::base_filesystem& fs, const Settings& settings, bool begin);
  ManifestHandover(const brelin::filesystem::base_filesystem& fs, brelin::filesystem::path folder, std::string key);

  // The manifest handed over for `url`, or none with the reason in `why`. With `stale`, one
  // older than freshFor that has a validator is taken too, `*stale` set (and its age in
  // `why`): it is the caller's to ask the service whether it changed.
  std::optional<HandedManifest> take(const std::string& url, std::string& why, bool* stale = nullptr) const;
  // Hands `m` over; false (logged) when it cannot.
  bool give(const HandedManifest& m) const;
  // The handover goes: nothing later in this start may use it.
  void discard() const;
  // The key leaves this process's environment: what it starts from now on (the launcher
  // core) starts without this start's handover.
  static void end();

 private:
  std::optional<brelin::filesystem::path> file(std::error_code& ec) const;

  const brelin::filesystem::base_filesystem& fs_;
  brelin::filesystem::path folder_;
  std::string key_;  // raw bytes; empty: nothing is handed over
};

}  // namespace update
