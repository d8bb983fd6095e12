// Whether an update fits on its disks before it writes: the bytes its new tree still has to
// write (all of them before the downloads, what the downloads did not already put there
// after them) and, before the downloads, what the staging folder receives, each against the
// space of the filesystem that receives it. A refusal is logged (disk_space.h).
#pragma once

#include <cstdint>

#include "engine/failure_cause.h"
#include "engine/staged_contents.h"
#include "fs/filesystem.h"
#include "tessel/release.h"
#include "tessel/update_solution.h"

namespace engine {

struct UpdateSpace {
  const brelin::filesystem::base_filesystem& fs;
  const tessel::update_solution& solution;
  const tessel::release& target;
  const StagedContents& staged;
  std::uint64_t copiedBytes;               // of installed files the new tree copies
  const brelin::filesystem::path& folder;  // being replaced
  const brelin::filesystem::path& staging;
  const brelin::filesystem::path& shown;  // the folder as the log names it

  std::uint64_t treeBytes(bool afterDownloads) const;
  // `cause` says by how much it does not fit.
  bool fits(bool afterDownloads, FailureCause& cause) const;
};

}  // namespace engine
