// Opening a folder through GIO: the desktop's default application for folders receives the
// path as one argument, whatever characters it holds; without any application it is an error.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "test_support.hpp"
#include "voxmere/desktop_shell.hpp"
#include "voxmere/errors.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One test: GIO reads the application database once per process.
TEST(LinuxShellOpen, HandsTheFolderToTheDefaultApplicationAsOneArgument) {
    voxmere::testing::TempDir tmp("vx-open");
    const fs::path data = tmp.path() / "data";
    const fs::path config = tmp.path() / "config";
    const fs::path opener = tmp.path() / "opener.sh";
    const fs::path marker = tmp.path() / "opened";
    voxmere::testing::write_file(opener, "#!/bin/sh\nprintf '%s' \"$1\" > \"" + marker.string() +
                                             ".tmp\" && mv \"" + marker.string() + ".tmp\" \"" +
                                             marker.string() + "\"\n");
    fs::permissions(opener, fs::perms::owner_all);
    voxmere::testing::write_file(data / "applications" / "vx-folder-opener.desktop",
                                 "[Desktop Entry]\nType=Application\nName=Folder opener\n"
                                 "Exec=" +
                                     opener.string() + " %f\nMimeType=inode/directory;\n");
    voxmere::testing::write_file(
        config / "mimeapps.list",
        "[Default Applications]\ninode/directory=vx-folder-opener.desktop\n");
    setenv("XDG_DATA_HOME", data.c_str(), 1);
    setenv("XDG_DATA_DIRS", data.c_str(), 1);
    setenv("XDG_CONFIG_HOME", config.c_str(), 1);
    setenv("XDG_CONFIG_DIRS", config.c_str(), 1);

    const fs::path folder = tmp / "Kördi mappa 'x' $HOME";
    fs::create_directories(folder);
    voxmere::tray::open_path(folder);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!fs::exists(marker) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(voxmere::testing::read_file(marker), folder.string());

    // A file type nothing opens.
    const fs::path file = tmp.path() / "notes.vxunknown";
    voxmere::testing::write_file(file, "x");
    EXPECT_THROW(voxmere::tray::open_path(file), voxmere::Error);
}
