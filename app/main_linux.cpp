// The Linux program's entry: a tray program that reads no command line.
#include "voxmere/voxmere_tray.hpp"

int main() { return voxmere::tray::run_voxmere(); }
