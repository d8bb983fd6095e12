/*
 * Cuts the name to fit, because pthread_setname_np rejects longer names outright.
 */
#include "util/thread_name.h"

#include <pthread.h>

namespace utils {

void set_thread_name(const std::string& name) {
  const std::string cut = name.substr(0, 15);
  pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace utils
