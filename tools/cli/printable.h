// Text from outside (file names, manifest keys, server answers) made safe for a terminal
// or a log, escaped exactly as the launcher escapes what it logs (util/escape.h): "\n" as
// "\\n", ESC as "\\x1b", a C1 control as "\\u009b", a byte that is not UTF-8 as "\\xff", so
// that no escape sequence, carriage return or line break of theirs reaches the reader.
#pragma once

#include <string>
#include <string_view>

namespace cli {

std::string printable(std::string_view text);
// printable(), between single quotes.
std::string quoted(std::string_view text);

}  // namespace cli
