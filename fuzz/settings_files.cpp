// The launcher's settings files, in both key layouts, read in strict mode.
#include <unistd.h>

#include <fstream>

#include "fuzz_support.h"
#include "update/launcher_configuration.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzSetUp();
  // The process id keeps fuzzers running side by side from overwriting each other's file; being
  // static, the name is built once and each input reuses it.
  static const std::string file = "/tmp/blockvale-fuzz-settings-" + std::to_string(::getpid()) + ".json";
  {
    // This block closes the stream, so the bytes are flushed before readUpdatePreferences opens
    // the file by name.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  for (bool profiles : {true, false}) {
    tessel::SelectionStrategy strategy{};
    unsigned int group = 0;
    std::string channel;
    update::LauncherConfiguration::readUpdatePreferences(brelin::filesystem::path::fromUnixyPath(file), profiles,
                                                         strategy, group, channel);
  }
  return 0;
}
