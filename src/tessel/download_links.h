// Which download each file operation of an update solution takes its content from, and the
// first and last operation to take each download. Worked out once from the solution (an
// operation names its download, or a staged file that at most one download stages); pure.
#pragma once

#include <cstddef>
#include <vector>

#include "tessel/update_solution.h"

namespace tessel {

struct download_links {
  static constexpr std::size_t none = ~std::size_t{0};

  std::vector<std::size_t> download_of;  // per operation: its download, or none (not a CopyFile or Decompress)
  std::vector<std::size_t> first_use;    // per download: the first operation taking it, or none
  std::vector<std::size_t> last_use;     // per download: the last operation taking it, or none
};

download_links linkDownloads(const update_solution& solution);

}  // namespace tessel
