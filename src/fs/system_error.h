// How a system call's failure becomes a result, in one place for every layer that makes
// system calls (the filesystem, the platform services, the tools): errno as an error code in
// the generic category, and a call interrupted by a signal made again. Any thread.
#pragma once

#include <cerrno>
#include <system_error>
#include <type_traits>

namespace brelin::filesystem {

inline std::error_code errno_code(int error) { return {error, std::generic_category()}; }
inline void assign_errno(std::error_code& ec, int error) { ec = errno_code(error); }
inline void assign_last_error(std::error_code& ec) { assign_errno(ec, errno); }

// Makes `call` (a system call returning -1, or a null pointer, on failure) again for as long
// as it fails with EINTR, and with `again` also with EAGAIN; returns its last result, errno
// telling why when it failed.
template <typename Call>
auto retry_interrupted(Call&& call, bool again = false) {
  for (;;) {
    auto result = call();
    bool failed = false;
    if constexpr (std::is_pointer_v<decltype(result)>) {
      failed = result == nullptr;
    } else {
      failed = result == -1;
    }
    if (!failed || !(errno == EINTR || (again && errno == EAGAIN))) return result;
  }
}

}  // namespace brelin::filesystem
