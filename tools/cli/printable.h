// Text from outside (file names, manifest keys, server answers) made safe for a terminal
// or a log: control characters, DEL and the C1 controls (U+0080 to U+009F) are written as
// \xNN, so that no escape sequence, carriage return or line break of theirs reaches the reader.
#pragma once

#include <string>
#include <string_view>

namespace cli {

std::string printable(std::string_view text);
// printable(), between single quotes.
std::string quoted(std::string_view text);

}  // namespace cli
