// The Windows program's entry: a GUI-subsystem program that reads no command line.
#include <windows.h>

#include "voxmere/voxmere_tray.hpp"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) { return voxmere::tray::run_voxmere(); }
