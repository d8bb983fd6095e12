// Files that hold a signing key. A new one is created only where nothing is (never through
// a link) and is readable by its owner alone from its first byte on; reading one is bounded
// and never quotes what the file holds. Main thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace publisher {

// Creates `file` with mode 0600 and writes `bytes`, flushed to the disk. An existing file
// or link at `file` is an error and stays as it was; on any failure nothing is left.
bool writeNewSecretFile(const std::string& file, std::string_view bytes, std::string& error);

// The whole file, of at most `limit` bytes. `warning` is set when other users may read it.
std::optional<std::string> readSecretFile(const std::string& file, std::size_t limit, std::string& error,
                                          std::string& warning);

}  // namespace publisher
