// GTK takes UTF-8 only: texts that reach it (paths among them) have invalid sequences
// replaced first.
#pragma once

#include <string>

namespace ui {

std::string validUtf8(const std::string& text);

}  // namespace ui
