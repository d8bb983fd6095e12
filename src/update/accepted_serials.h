// The highest serial of a signed product manifest that this game data folder has accepted,
// per manifest URL, kept in "manifest_serials.json" there. A manifest signed with a lower
// serial is an older release replayed, or an older copy a cache still holds, and is
// refused; so is every manifest while the file cannot be read, rather than forgetting what
// it holds. The same form, in a file of its own, keeps the highest such older serial already
// reported, so each is reported once. The file is replaced atomically: a new file of ours in
// the same folder, then a rename over the old one. One thread; two processes that raise
// serials at once may lose one raise (never a serial already written by both).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <system_error>

#include "fs/filesystem.h"

namespace update {

class AcceptedSerials {
 public:
  // The largest file read; a file of 64 KiB holds some five hundred URLs.
  static constexpr std::size_t maxFileSize = 64 * 1024;

  static constexpr const char* fileName = "manifest_serials.json";
  // The older serials met and reported.
  static constexpr const char* reportedFileName = "manifest_serials_reported.json";

  AcceptedSerials(const brelin::filesystem::base_filesystem& fs, brelin::filesystem::path folder,
                  const char* name = fileName);

  // 0 when nothing was accepted for `url` yet, and when the file is missing. None when the
  // file cannot be used (not a regular file of ours, larger than maxFileSize, unreadable, or
  // not such a document): `problem` says why. Its serials are not known then, so nothing may
  // be accepted in their place.
  std::optional<unsigned long long> highest(const std::string& url, std::string& problem) const;
  // Records `serial` for `url` unless a higher one is recorded; true when the file holds it.
  // A file that cannot be used is left as it is (false).
  bool raise(const std::string& url, unsigned long long serial, std::error_code& ec) const;

 private:
  std::optional<std::map<std::string, unsigned long long>> read(std::string& problem, std::error_code& ec) const;

  const char* name_;

  const brelin::filesystem::base_filesystem& fs_;
  brelin::filesystem::path folder_;
  brelin::filesystem::path file_;
};

}  // namespace update
