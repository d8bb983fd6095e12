// While it lives, death tests start the test program again for their child ("threadsafe"
// style), so that the child's process-wide state (the log system above all) is that of a
// program that has just started, whatever tests ran before in this process.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace testsupport {

class FreshProcess {
 public:
  FreshProcess() : style_(GTEST_FLAG_GET(death_test_style)) { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
  ~FreshProcess() { GTEST_FLAG_SET(death_test_style, style_); }
  FreshProcess(const FreshProcess&) = delete;
  FreshProcess& operator=(const FreshProcess&) = delete;

 private:
  std::string style_;
};

}  // namespace testsupport
