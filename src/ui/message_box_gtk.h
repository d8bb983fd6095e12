// The desktop form of the program's message boxes: a modal warning dialog with the title,
// the text and one "OK" button, shown on the desktop thread.
#pragma once

#include <string>

namespace ui {

// Shows the dialog and returns true once it is dismissed; false at once when there is no
// desktop. Called on the main thread.
bool showDesktopMessageBox(const std::string& text, const std::string& title);

}  // namespace ui
