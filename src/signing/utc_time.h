// Times in the signature document: ISO 8601 in UTC to the second, "2026-03-01T12:00:00Z",
// the one form written and the one form read. Pure functions.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace signing {

using UtcTime = std::chrono::sys_seconds;

// Empty for any other form, and for a date or time that does not exist (February 30th).
std::optional<UtcTime> parseUtcTime(std::string_view text);
std::string formatUtcTime(UtcTime time);

}  // namespace signing
