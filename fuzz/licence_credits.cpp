// Licence credits documents merged into the credits.
#include "fuzz_support.h"
#include "launch/credits.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzSetUp();
  Credits credits;
  const std::string text = fuzzText(data, size);
  internalMergeCredits(credits, text.c_str());
  internalMergeCredits(credits, text.c_str());  // a second merge adds nothing new
  return 0;
}
