#include "ui/utf8_text.h"

#include <glib.h>

namespace ui {

std::string validUtf8(const std::string& text) {
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr) == TRUE &&
      text.find('\0') == std::string::npos) {
    return text;
  }
  gchar* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string result(valid);  // an embedded NUL ends the text, as it would in GTK
  g_free(valid);
  return result;
}

}  // namespace ui
