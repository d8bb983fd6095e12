// Text from outside (manifest paths, URLs, server messages, command-line values, the
// environment) is written to the log and the terminal with its control characters escaped,
// so that it can neither forge a line nor send the terminal a command: "\n" becomes "\\n",
// ESC "\\x1b", a C1 control character "\\u009b", a byte that is not UTF-8 "\\xff".
// Printable text, UTF-8 included, is kept as it is. Pure; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace util {

// `keepLineBreaks` leaves "\n" as it is, for texts whose lines are ours (message boxes).
std::string escapeControl(std::string_view text, bool keepLineBreaks = false);
// Whether escapeControl would change the text.
bool needsEscaping(std::string_view text, bool keepLineBreaks = false);
// A C0 control character (NUL included) or DEL: what no name of a file may hold.
bool hasControlCharacter(std::string_view text);

}  // namespace util
