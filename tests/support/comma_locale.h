// A user's locale that writes decimal commas (German), made for one test with the system's
// locale compiler and made the process's locale while the object lives; ok() is false when
// it could not be made. The programs take their locale from the environment, so their
// numbers must not change with it.
#pragma once

#include <clocale>
#include <cstdlib>
#include <string>

#include "child_process.h"
#include "temp_dir.h"

namespace testsupport {

class CommaLocale {
 public:
  CommaLocale() {
    const std::string made = (dir_ / "de_DE.UTF-8").toUnixyPath();
    if (runCommand({"localedef", "-i", "de_DE", "-f", "UTF-8", made}).status > 1) return;
    ::setenv("LOCPATH", dir_.str().c_str(), 1);
    ok_ = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr && std::string(std::localeconv()->decimal_point) == ",";
  }
  ~CommaLocale() {
    std::setlocale(LC_ALL, "C");
    ::unsetenv("LOCPATH");
  }
  CommaLocale(const CommaLocale&) = delete;
  CommaLocale& operator=(const CommaLocale&) = delete;

  bool ok() const { return ok_; }

 private:
  TempDir dir_;
  bool ok_ = false;
};

}  // namespace testsupport
