/*
 * Passes text through util::escapeControl; quote marks are added after escaping.
 */
#include "printable.h"

#include "util/escape.h"

namespace cli {

std::string printable(std::string_view text) { return util::escapeControl(text); }

std::string quoted(std::string_view text) { return "'" + printable(text) + "'"; }

}  // namespace cli
