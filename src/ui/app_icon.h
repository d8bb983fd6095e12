// The launcher's icon for its windows (the taskbar, the window switcher): the icon theme's
// net.blockvale.Launcher where the desktop entry's icon is installed, else the same picture
// drawn here, so that a launcher unpacked anywhere still has it. Desktop thread.
#pragma once

namespace ui {

// The program's name as the desktop entry has it (its Wayland application id). Before GTK is
// initialised.
void nameTheProgram();
// The class of every window (StartupWMClass: how a desktop matches the windows to the menu
// entry) and their default icon. After GTK is initialised.
void setDefaultWindowIcon();

}  // namespace ui
