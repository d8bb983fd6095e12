// blockvale-launcher: the entry of the bundle, started by the player.
#include "app/launcher_main.h"

int main(int argc, char** argv) { return launcherMain(argc, argv, Endpoints::ofBuild()); }
