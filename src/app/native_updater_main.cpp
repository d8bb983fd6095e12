// nativeUpdater: the updater of the bundle, started by the entry when an update is needed.
#include <string>
#include <vector>

#include "app/native_updater.h"

int main(int argc, char** argv) { return nativeUpdaterMain(std::vector<std::string>(argv, argv + argc)); }
