// Paths in all three forms: after any parse no component is empty or ".", printing and
// re-reading the abstract form gives the same path, and printing escapes every control
// character (as the escaping of any text does, once and for all).
#include <cstdlib>
#include <sstream>

#include "fs/path.h"
#include "fuzz_support.h"
#include "util/escape.h"

using brelin::filesystem::path;

namespace {
void check(const path& p) {
  for (const std::string& c : p.components) {
    if (c.empty() || c == ".") std::abort();
  }
  if (!(path::fromAbstractPath(p.toAbstractPath()) == p)) std::abort();
  // Printed, a path holds no control character: it is one line wherever it is written.
  std::ostringstream printed;
  printed << p;
  if (util::needsEscaping(printed.str())) std::abort();
  const path n = p.lexically_normal();
  for (std::size_t i = 0; i < n.components.size(); ++i) {
    if (n.components[i] == ".") std::abort();
    if (n.components[i] == ".." && ((i > 0 && n.components[i - 1] != "..") || n.is_absolute())) std::abort();
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text = fuzzText(data, size);
  const std::string escaped = util::escapeControl(text);
  if (util::needsEscaping(escaped) || util::escapeControl(escaped) != escaped) std::abort();
  if (util::needsEscaping(util::escapeControl(text, true), true)) std::abort();
  check(path::fromUnixyPath(text));
  check(path::fromWindowsPath(text));
  check(path::fromAbstractPath(text));
  (void)path::fromUnixyPath(text).toWindowsPath();
  return 0;
}
