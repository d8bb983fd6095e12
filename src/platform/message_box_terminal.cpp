// The message box without a desktop: the warning goes to standard error and to the log.
#include <iostream>

#include "log/log_stream.h"
#include "platform/platform.h"

namespace brelin::platform {

void showMessageBox(std::string text, std::string title) {
  std::cerr << title << ": " << text << '\n' << std::flush;
  logging::log(logging::Severity::Error, __FILE__, __LINE__) << title << ": " << text;
}

}  // namespace brelin::platform
