// The updater of the bundle, as nativeUpdater runs it, against the test's release server:
//   updater_host PRODUCT_MANIFEST_URL NATIVE_UPDATER_ARGUMENTS...
#include <iostream>
#include <string>
#include <vector>

#include "app/native_updater.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: updater_host PRODUCT_MANIFEST_URL ARGUMENTS...\n";
    return 2;
  }
  std::vector<std::string> arguments{argv[0]};
  arguments.insert(arguments.end(), argv + 2, argv + argc);
  return nativeUpdaterMain(arguments, argv[1]);
}
