#include <iostream>

#include "transcribe_tool.hpp"
#include "voxmere/app_paths.hpp"
#include "voxmere/text.hpp"
#include "voxmere/tool_console.hpp"

// The wide entry point, so that a path such as "Kördi" survives; the output carries UTF-8 bytes
// untranslated to pipes and files, and text to a console.
int wmain(int argc, wchar_t** argv) {
    voxmere::tool_console::use_utf8_standard_streams();
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i)
        args.push_back(voxmere::utf16_to_utf8(
            std::u16string_view(reinterpret_cast<const char16_t*>(argv[i]))));
    return voxmere::transcribe_tool::run(
        args, std::cout, std::cerr, [] { return voxmere::app_paths::get_base_dir(); },
        voxmere::transcribe_tool::program_loader);
}
