// What every fuzz target shares: a silent log (lines would otherwise pile up in the
// start-up buffer) and registered document types.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "log/log_system.h"
#include "tessel/manifests.h"

inline void fuzzSetUp() {
  static const bool ready = [] {
    logging::setLogHandler([](std::string_view) {});
    tessel::init();
    return true;
  }();
  (void)ready;
}

inline std::string fuzzText(const std::uint8_t* data, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}
