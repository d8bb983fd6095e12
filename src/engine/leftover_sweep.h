// What earlier updates left beside the component folders (the version an update replaced, a
// tree a killed run was building) is cleared by a job of the pool while the program asks the
// service what is current, so that nobody waits for it. Made once the update lock is held;
// gone (the job done) before the lock is given back and before an update starts.
#pragma once

#include <future>
#include <vector>

#include "config/settings.h"
#include "fs/path.h"

namespace engine {

// Clears what earlier updates left beside each folder (or beside the folder its link leads
// to), now. The caller holds the update lock.
void removeLeftoversBeside(const std::vector<brelin::filesystem::path>& folders);

class LeftoverSweep {
 public:
  // Beside the launcher core's and the Java runtime's folders.
  explicit LeftoverSweep(const Settings& settings);
  explicit LeftoverSweep(std::vector<brelin::filesystem::path> folders);
  // Waits for the sweep.
  ~LeftoverSweep();
  LeftoverSweep(const LeftoverSweep&) = delete;
  LeftoverSweep& operator=(const LeftoverSweep&) = delete;

 private:
  std::future<void> done_;
};

}  // namespace engine
