#include <iostream>

#include "transcribe_tool.hpp"
#include "voxmere/app_paths.hpp"

int main(int argc, char** argv) {
    // Command-line arguments arrive as the locale's bytes, UTF-8 on the systems we run on.
    std::vector<std::string> args(argv + 1, argv + argc);
    return voxmere::transcribe_tool::run(
        args, std::cout, std::cerr, [] { return voxmere::app_paths::get_base_dir(); },
        voxmere::transcribe_tool::program_loader);
}
