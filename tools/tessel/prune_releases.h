// Which releases of a component a prune keeps, as a pure function of the list: the newest
// `keep`, and every newer one down to the newest release offered to everybody, since that
// is what clients outside a partial rollout are given. When no release is offered to
// everybody, clients outside the rollouts are given the oldest, so nothing is dropped.
// Pruning therefore never changes which release any client is offered.
#pragma once

#include <cstddef>
#include <vector>

#include "tessel/manifests.h"

namespace publisher {

// How many releases, from the front of the list, stay. REQUIRES: keep >= 1.
std::size_t releasesToKeep(const std::vector<tessel::Release>& releases, std::size_t keep);

}  // namespace publisher
