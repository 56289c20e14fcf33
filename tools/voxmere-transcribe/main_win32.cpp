#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <iostream>

#include "transcribe_tool.hpp"
#include "voxmere/app_paths.hpp"
#include "voxmere/text.hpp"

// The wide entry point, so that a path such as "Kördi" survives; the output carries UTF-8 bytes
// untranslated.
int wmain(int argc, wchar_t** argv) {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i)
        args.push_back(voxmere::utf16_to_utf8(
            std::u16string_view(reinterpret_cast<const char16_t*>(argv[i]))));
    return voxmere::transcribe_tool::run(
        args, std::cout, std::cerr, [] { return voxmere::app_paths::get_base_dir(); },
        voxmere::transcribe_tool::program_loader);
}
