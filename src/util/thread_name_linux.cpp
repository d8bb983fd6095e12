/*
 * Sets and reads the calling thread's name through pthreads.
 */
#include "util/thread_name.h"

#include <pthread.h>

namespace utils {

void set_thread_name(const std::string& name) {
  // pthread_setname_np refuses a longer name instead of shortening it.
  const std::string cut = name.substr(0, 15);
  pthread_setname_np(pthread_self(), cut.c_str());
}

std::string thread_name() {
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

}  // namespace utils
