// What the fixtures that start programs share: the test's environment with changes applied,
// and the argv/envp arrays execve takes. Made before fork, so that the child only execs.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// The process's environment with `changes` applied (a value sets, nullopt removes), as
// NAME=value entries.
std::vector<std::string> environmentWith(const std::map<std::string, std::optional<std::string>>& changes);
// Pointers to the texts, ended by nullptr; valid while `texts` is not changed.
std::vector<char*> pointers(std::vector<std::string>& texts);

}  // namespace testsupport
