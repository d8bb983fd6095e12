// The component folder as installed: where it is (a folder the player replaced by a link
// stays a link, and the folder it leads to is updated), what killed runs left beside it
// cleared, its files inspected through the SHA-1 cache kept beside it, and once the update
// is done, that cache brought up to date.
#pragma once

#include <vector>

#include "engine/failure_cause.h"
#include "engine/install_record.h"
#include "fs/filesystem.h"
#include "tessel/release.h"

namespace engine {

class InstalledFolder {
 public:
  // verifyEverything: every file is hashed, whatever the cache holds (a repair).
  InstalledFolder(brelin::filesystem::base_filesystem& fs, const brelin::filesystem::path& targetFolder,
                  bool verifyEverything);

  // Finds the folder and, when it is there, inspects it; `record` (the files the update
  // writes itself) is left out of what it holds. False when it cannot be updated, with the
  // cause in `cause` when the failure tells one.
  bool read(const std::vector<brelin::filesystem::path>& record, FailureCause& cause);
  // Whether read() found the folder there (and inspected it).
  bool found() const { return found_; }
  // Makes the folder read() did not find, and inspects it.
  bool make(const std::vector<brelin::filesystem::path>& record, FailureCause& cause);

  // The folder updated: the target folder, or the folder its link leads to.
  const brelin::filesystem::path& folder() const { return folder_; }
  // What the inspection found; the caller may take it away once it planned.
  tessel::release& release() { return release_; }

  // Records the SHA-1 and identity of every file of `installed` and of `record` as now in
  // the folder (each written, verified and synced), so that the next inspection hashes only
  // what changes in between.
  void rememberHashes(const tessel::release& installed, const InstallRecord& record);

 private:
  bool inspect(const std::vector<brelin::filesystem::path>& record, FailureCause& cause);

  brelin::filesystem::base_filesystem& fs_;
  const brelin::filesystem::path targetFolder_;
  const bool verifyEverything_;
  brelin::filesystem::path folder_;
  brelin::filesystem::path hashCache_;  // beside the folder
  bool found_ = false;
  tessel::release release_;
};

}  // namespace engine
