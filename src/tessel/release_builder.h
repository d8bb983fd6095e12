// Builds the release model from the entries of a release manifest, taken one at a time in the
// byte order of their keys (the order of the manifest's map), whichever reader read them.
// Every problem is reported on standard error and makes the release invalid; building goes
// on, so that one pass reports them all, but for a release past maxFolders, whose further
// entries are not taken. The views handed to add() must outlive finish().
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "tessel/release.h"

namespace tessel {

struct DownloadView {
  std::string_view name;  // the key in "downloads"
  std::string_view sha1;
  std::uint64_t size = 0;
  std::string_view url;
};

struct EntryView {
  SourceType type = SourceType::File;
  bool executable = false;
  std::optional<std::string_view> target;
  const DownloadView* downloads = nullptr;  // in the byte order of their names
  std::size_t downloadCount = 0;
};

class ReleaseBuilder {
 public:
  // `entries` and `downloads`: about how many add() will see, and how many downloads in them.
  explicit ReleaseBuilder(std::size_t entries = 0, std::size_t downloads = 0);
  void add(std::string_view key, const EntryView& entry);
  release finish();

 private:
  void addEntry(std::string_view key, const EntryView& entry);
  void refuse(const std::string& message);
  // False when an earlier key named the same path.
  bool firstNaming(std::string_view key, const brelin::filesystem::path& p);
  void ancestors(const brelin::filesystem::path& p);

  struct PendingSource {
    std::string_view content;  // its SHA-1
    source_view source;
  };
  // A file as views into its entry: its path is made again when it goes into the release,
  // so that no file is held twice while the release's map is filled.
  struct PendingFile {
    std::string_view key;
    std::string_view sha1;
    std::uint64_t size = 0;
    std::uint32_t depth = 0;   // the number of the path's components
    std::uint32_t nameAt = 0;  // the last component, within the key
    std::uint32_t nameSize = 0;
    bool executable = false;
  };

  release r_;
  std::vector<PendingFile> pendingFiles_;
  std::vector<PendingSource> pendingSources_;  // in the order of the entries
  // The paths named so far, by their text ("a//b" and "a/b" name one path).
  std::vector<std::string_view> named_;
  std::unordered_set<std::string_view> seen_;
  bool hashing_ = false;
  bool tooManyFolders_ = false;  // then no further entry is taken
  std::deque<std::string> seenTexts_;
  brelin::filesystem::path lastParent_;  // an entry whose folders are all in the release
};

}  // namespace tessel
