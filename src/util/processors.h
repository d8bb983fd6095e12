// The processors the calling process may run on (its affinity mask, as taskset sets it), at
// least 1. Any thread may call.
#pragma once

namespace utils {

unsigned usableProcessors();

}  // namespace utils
