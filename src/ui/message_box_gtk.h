// The desktop form of the program's message boxes: a modal dialog with the program's title in
// its title bar, a warning or error icon, the first paragraph of the text as its headline,
// the rest below it (selectable, to be copied into a report), a trailing "Help: URL" as a
// link, and one "OK" button. Shown on the desktop thread.
#pragma once

#include <string>

#include "platform/platform.h"

namespace ui {

// Shows the dialog and returns true once it is dismissed; false at once when there is no
// desktop. Called on the main thread.
bool showDesktopMessageBox(const std::string& text, const std::string& title, brelin::platform::MessageLevel level);

// A message box's text as the dialog lays it out.
struct MessageParts {
  std::string headline;
  std::string body;     // the paragraphs between headline and help link
  std::string helpUrl;  // of a last paragraph "Help: https://...", else empty (it stays in the body)
  bool operator==(const MessageParts&) const = default;
};
MessageParts splitMessage(const std::string& text);

}  // namespace ui
