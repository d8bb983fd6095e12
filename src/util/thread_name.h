// Names the calling thread for debuggers and process listings.
// Linux keeps at most 15 bytes of a thread name; longer names are cut.
#pragma once

#include <string>

namespace utils {

void set_thread_name(const std::string& name);
// The calling thread's name, as set_thread_name left it.
std::string thread_name();

}  // namespace utils
