// The tray presentation: state images, labels, title and preview texts, notifications and the
// three menu actions of the presentation.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>

#include "tray_internal.hpp"
#include "voxmere/desktop_shell.hpp"
#include "voxmere/diagnostic_log.hpp"
#include "voxmere/errors.hpp"
#include "voxmere/text.hpp"
#include "voxmere/voxmere_tray.hpp"

namespace voxmere::tray {
namespace {

using Rgba = std::array<std::uint8_t, 4>;
constexpr int kSize = 64;
constexpr Rgba kOutline = {0x11, 0x11, 0x11, 0xff};

Rgba parse_colour(std::string_view c) {
    auto hex = [&](char ch) -> int {
        if (ch >= '0' && ch <= '9') return ch - '0';
        if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
        if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
        return -1;
    };
    if (c.size() == 7 && c[0] == '#') {
        Rgba out{0, 0, 0, 0xff};
        bool ok = true;
        for (int i = 0; i < 3; ++i) {
            const int hi = hex(c[1 + 2 * i]), lo = hex(c[2 + 2 * i]);
            ok = ok && hi >= 0 && lo >= 0;
            out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
        }
        if (ok) return out;
    }
    throw Error(ErrorKind::value, "not a colour of the form #rrggbb: \"" + std::string(c) + "\"");
}

// Whether pixel (x, y) lies in the rounded box [x0, x1] x [y0, y1] of corner radius r; a corner
// is the disc of radius about r + 0.5 around the pixel r steps in from both edges.
bool in_rounded_box(int x, int y, int x0, int y0, int x1, int y1, int r) {
    if (x < x0 || x > x1 || y < y0 || y > y1) return false;
    const int dx = std::max({x0 + r - x, 0, x - (x1 - r)});
    const int dy = std::max({y0 + r - y, 0, y - (y1 - r)});
    return dx * dx + dy * dy <= r * r + r;
}

// Whether pixel (x, y) lies in the disc `diameter` pixels across centred on pixel (cx, cy).
bool in_disc(int x, int y, int cx, int cy, int diameter) {
    const int dx = x - cx, dy = y - cy;
    return 4 * (dx * dx + dy * dy) <= diameter * diameter;
}

// The built-in letter, drawn at twice this size: 8 x 10 cells, 16 x 20 pixels.
constexpr std::array<std::string_view, 10> kGlyphV = {
    "XX....XX",  //
    "XX....XX",  //
    "XX....XX",  //
    "XX....XX",  //
    ".XX..XX.",  //
    ".XX..XX.",  //
    "..XXXX..",  //
    "..XXXX..",  //
    "...XX...",  //
    "...XX...",  //
};
constexpr int kGlyphScale = 2;

std::u32string clean_preview_text(std::string_view text) {
    std::u32string s(trim(utf8_to_utf32_lenient(text)));
    for (char32_t& c : s)
        if (c == U'\n') c = U' ';
    return s;
}

std::string cut(std::u32string s, std::size_t limit) {
    if (s.size() > limit) {
        s.resize(limit - 3);
        s += U"...";
    }
    return utf32_to_utf8(s);
}

// The 64-pixel design itself: the rounded box, the built-in letter at (22, 18) and
// the 13-pixel dot.
Image draw_large(const Rgba& back, const Rgba& front) {
    Image img(kSize, kSize);
    for (int y = 0; y < kSize; ++y)
        for (int x = 0; x < kSize; ++x) img.set(x, y, back);

    // Rounded rectangle (2,2)-(61,61), radius 12, filled with bg, 2-pixel outline inside.
    for (int y = 0; y < kSize; ++y)
        for (int x = 0; x < kSize; ++x)
            if (in_rounded_box(x, y, 2, 2, 61, 61, 12) && !in_rounded_box(x, y, 4, 4, 59, 59, 10))
                img.set(x, y, kOutline);

    // The letter, top-left corner at (22, 18).
    for (int row = 0; row < static_cast<int>(kGlyphV.size()); ++row)
        for (int col = 0; col < static_cast<int>(kGlyphV[row].size()); ++col)
            if (kGlyphV[row][col] == 'X')
                for (int sy = 0; sy < kGlyphScale; ++sy)
                    for (int sx = 0; sx < kGlyphScale; ++sx)
                        img.set(22 + col * kGlyphScale + sx, 18 + row * kGlyphScale + sy, front);

    // The dot: box (46,46)-(58,58), 13 pixels across, with a 1-pixel outline.
    for (int y = 46; y <= 58; ++y)
        for (int x = 46; x <= 58; ++x) {
            if (!in_disc(x, y, 52, 52, 13)) continue;
            img.set(x, y, in_disc(x, y, 52, 52, 11) ? front : kOutline);
        }
    return img;
}

// The same picture drawn for a small grid, pixel by pixel, so that nothing is blurred by
// scaling: the outline stays one clean line, and the letter and the dot keep a size that the
// eye still reads at 16 pixels (a plain scaling of the 64-pixel design would leave a V of 4 by
// 5 pixels and a dot of 3).
Image draw_sized(const Rgba& back, const Rgba& front, int size) {
    const double k = size / 64.0;
    Image img(size, size);
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) img.set(x, y, back);

    // The rounded outline along the inside of the box, as in the large design.
    const int inset = static_cast<int>(2 * k);
    const int width = std::max(1, static_cast<int>(std::lround(2 * k)));
    const int radius = std::max(2, static_cast<int>(std::lround(12 * k)));
    const int lo = inset, hi = size - 1 - inset;
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x)
            if (in_rounded_box(x, y, lo, lo, hi, hi, radius) &&
                !in_rounded_box(x, y, lo + width, lo + width, hi - width, hi - width,
                                std::max(0, radius - width)))
                img.set(x, y, kOutline);

    // The letter: two strokes meeting at the bottom, centred where the large design has it.
    const int glyph_w = std::max(7, static_cast<int>(std::lround(16 * k)));
    const int glyph_h = std::max(7, static_cast<int>(std::lround(20 * k)));
    const int stroke = std::max(2, static_cast<int>(std::lround(4 * k)));
    const int left = static_cast<int>(std::lround(29.5 * k - (glyph_w - 1) / 2.0));
    const int top = static_cast<int>(std::lround(27.5 * k - (glyph_h - 1) / 2.0));
    for (int row = 0; row < glyph_h; ++row) {
        const int shift =
            static_cast<int>(std::lround(row * ((glyph_w - stroke) / 2.0) / (glyph_h - 1)));
        for (int i = 0; i < stroke; ++i) {
            img.set(left + shift + i, top + row, front);
            img.set(left + glyph_w - 1 - shift - i, top + row, front);
        }
    }

    // The dot in the lower right corner, an odd number of pixels across so that it has a centre
    // pixel, with its one-pixel outline.
    const int dot = std::max(5, static_cast<int>(std::lround(13 * k))) | 1;
    const int dot_hi = static_cast<int>(58 * k);
    const int centre = dot_hi - dot / 2;
    for (int y = dot_hi - dot + 1; y <= dot_hi; ++y)
        for (int x = dot_hi - dot + 1; x <= dot_hi; ++x) {
            if (!in_disc(x, y, centre, centre, dot)) continue;
            img.set(x, y, in_disc(x, y, centre, centre, dot - 2) ? front : kOutline);
        }
    return img;
}

}  // namespace

Image ICON_INIT, ICON_IDLE, ICON_REC, ICON_WORK, ICON_DONE, ICON_ERR;

Image _make_icon(std::string_view bg, std::string_view fg, std::string_view text) {
    return _draw_icon(bg, fg, text, kSize);
}

Image _draw_icon(std::string_view bg, std::string_view fg, std::string_view text, int size) {
    const Rgba back = parse_colour(bg);
    const Rgba front = parse_colour(fg);
    if (text != "V")
        throw Error(ErrorKind::value, "no built-in glyph for \"" + std::string(text) + "\"");
    if (size < MIN_DRAWN_ICON_SIZE)
        throw Error(ErrorKind::value,
                    "an icon needs at least 16 pixels, not " + std::to_string(size));

    Image img = size == kSize ? draw_large(back, front) : draw_sized(back, front, size);
    img.draw_at = [bg = std::string(bg), fg = std::string(fg)](int n) {
        return _draw_icon(bg, fg, "V", n);
    };
    return img;
}

void _draw_state_images() {
    if (!ICON_INIT.rgba.empty()) return;
    ICON_INIT = _make_icon("#1565c0", "#ffffff");
    ICON_IDLE = _make_icon("#616161", "#ffffff");
    ICON_REC = _make_icon("#c62828", "#ffffff");
    ICON_WORK = _make_icon("#f9a825", "#000000");
    ICON_DONE = _make_icon("#2e7d32", "#ffffff");
    ICON_ERR = _make_icon("#6a1b9a", "#ffffff");
}

namespace {

// The one state table, in the order of State.
constexpr StateRow kStates[] = {
    {State::indul, "indul", &ICON_INIT, "Indulas"},
    {State::betoltes, "betoltes", &ICON_INIT, "Betoltes"},
    {State::idle, "idle", &ICON_IDLE, "Keszenlet"},
    {State::rec, "rec", &ICON_REC, "Felvetel"},
    {State::transcribing, "transcribing", &ICON_WORK, "Feldolgozas"},
    {State::done, "done", &ICON_DONE, "Kesz"},
    {State::error, "error", &ICON_ERR, "Hiba"},
};

constexpr bool rows_in_state_order() {
    for (std::size_t i = 0; i < std::size(kStates); ++i)
        if (static_cast<std::size_t>(kStates[i].state) != i) return false;
    return std::size(kStates) == static_cast<std::size_t>(State::error) + 1;
}
static_assert(rows_in_state_order(), "_state_row indexes the table by State");

}  // namespace

const StateRow& _state_row(State st) noexcept { return kStates[static_cast<std::size_t>(st)]; }

std::string _title_text(std::string_view label, std::string_view extra) {
    std::string title = "Voxmere - " + std::string(label);
    if (!extra.empty()) title += " | " + cut(clean_preview_text(extra), 60);
    return title;
}

std::string _preview(std::string_view text) { return cut(clean_preview_text(text), 80); }

void TrayApp::_set_icon_for_state(State st) { icon->set_image(*_state_row(st).image); }

void TrayApp::_set_title(State st, std::string_view extra) {
    try {
        icon->set_title(_title_text(_state_row(st).label, extra));
    } catch (const std::exception& e) {
        log("title hiba: " + describe_error(e));
    } catch (...) {
        log("title hiba: " + describe_error(std::current_exception()));
    }
}

std::string TrayApp::_menu_state_text(const MenuItem&) const {
    return "Allapot: " + std::string(_state_row(_states->shown()).code);
}

std::string TrayApp::_menu_enabled_text(const MenuItem&) const {
    return enabled.load() ? "Diktalas: BE" : "Diktalas: KI";
}

std::size_t _utf16_units(std::string_view utf8) {
    std::size_t n = 0;
    for (char32_t c : utf8_to_utf32_lenient(utf8)) n += c > 0xFFFF ? 2 : 1;
    return n;
}

namespace {

// The text cut to at most max UTF-16 units, ending in "..." when it was cut.
std::string cut_to_units(std::string_view utf8, std::size_t max) {
    if (_utf16_units(utf8) <= max) return std::string(utf8);
    std::u32string out;
    std::size_t n = 3;
    for (char32_t c : utf8_to_utf32_lenient(utf8)) {
        const std::size_t w = c > 0xFFFF ? 2 : 1;
        if (n + w > max) break;
        out += c;
        n += w;
    }
    return utf32_to_utf8(out) + "...";
}

std::string join_names(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& n : names) out += (out.empty() ? "" : ", ") + n;
    return out;
}

// What failed, in the words of the rest of the tray.
std::string failure_lead(const std::exception& e) {
    const auto* ours = dynamic_cast<const Error*>(&e);
    if (ours == nullptr) return "A Voxmere nem tudott elindulni.";
    const auto* library = dynamic_cast<const LibraryError*>(ours);
    switch (ours->kind()) {
        case ErrorKind::settings:
            return "Hibas beallitas a settings.json fajlban.";
        case ErrorKind::speech_engine:
        case ErrorKind::tokenizer:
            return "A beszedfelismero nem indult el.";
        case ErrorKind::audio:
            return "A mikrofon nem nyithato meg.";
        case ErrorKind::model:
        case ErrorKind::model_download:
            return "A beszedmodell nem toltheto be.";
        case ErrorKind::library:
            if (library->library() == "CTranslate2") return "A beszedfelismero nem indult el.";
            if (library->library() == "PortAudio") return "A mikrofon nem nyithato meg.";
            break;
        default:
            break;
    }
    return "A Voxmere nem tudott elindulni.";
}

}  // namespace

std::string _startup_error_notice(std::exception_ptr e, std::string_view readme,
                                  std::size_t max_units) {
    try {
        if (e) std::rethrow_exception(e);
        return "A Voxmere nem tudott elindulni.";
    } catch (const MissingFilesError& m) {
        const std::string cause =
            m.download_failed() ? "A modell letoltese nem sikerult. " : "Hianyzik a beszedmodell. ";
        const std::string folder = path_to_utf8(m.folder());
        const std::string place = "Masold oket ide: " + folder + " (" + std::string(readme) + ").";
        // Longest first; what is dropped first is what the README also says.
        const std::string variants[] = {
            cause + "Hianyzo fajlok: " + join_names(m.missing()) + ". " + place,
            cause + "Masold a modell fajljait ide: " + folder + " (" + std::string(readme) + ").",
            "Masold a modell fajljait ide: " + folder + " (" + std::string(readme) + ").",
            "Modellfajlok ide: " + folder,
        };
        for (const std::string& v : variants)
            if (_utf16_units(v) <= max_units) return v;
        return cut_to_units(variants[3], max_units);
    } catch (const std::exception& ex) {
        const std::string lead = failure_lead(ex) + " Reszletek: Log megnyitasa. ";
        return cut_to_units(lead + escape_line_breaks(ex.what()), max_units);
    } catch (...) {
        return "A Voxmere nem tudott elindulni.";
    }
}

void TrayApp::_notify(const std::string& title, const std::string& message) {
    try {
        icon->notify(title, message);
    } catch (...) {
        log("notify hiba: " + describe_error(std::current_exception()));
        return;
    }
    log("notify: " + title + " | " + message);
}

void TrayApp::test_notify(TrayIcon&, const MenuItem&) {
    _notify("Voxmere", "Ez egy tray ertesites teszt.");
}

void TrayApp::_open(const std::filesystem::path& p) {
    if (backend_.open_path)
        backend_.open_path(p);
    else
        open_path(p);
}

// A menu choice that does nothing visible (no program registered to open a folder) looks like a
// broken menu; the user is told why instead.
void TrayApp::_report_open_failure(const char* what, std::exception_ptr error) noexcept {
    try {
        log(std::string("HIBA ") + what + ": " + describe_error(error));
        if (NOTIFY_ON_ERROR) _notify("Voxmere hiba", error_message(error));
    } catch (...) {
        // Nothing may go back into the tray loop from a menu action.
    }
}

void TrayApp::open_folder(TrayIcon&, const MenuItem&) {
    try {
        _open(base_dir_);
    } catch (...) {
        _report_open_failure("open_folder", std::current_exception());
    }
}

void TrayApp::open_log(TrayIcon&, const MenuItem&) {
    try {
        const std::filesystem::path file = log_file();
        if (!std::filesystem::exists(file)) {
            std::ofstream out(file, std::ios::binary);
            out << "Nincs meg log.\r\n";
        }
        _open(file);
    } catch (...) {
        _report_open_failure("open_log", std::current_exception());
    }
}

std::string _unformatted_notice(std::string_view text, bool on_clipboard, std::string_view error) {
    // The user's words come first, so that cutting never costs them.
    const std::string lead(on_clipboard ? UNFORMATTED_ON_CLIPBOARD_MESSAGE
                                        : UNFORMATTED_LOST_MESSAGE);
    const std::string head = lead + " " + _preview(text);
    const std::size_t used = _utf16_units(head) + 1;
    if (used + 4 > MAX_NOTIFICATION_UNITS) return cut_to_units(head, MAX_NOTIFICATION_UNITS);
    return head + "\n" + cut_to_units(error, MAX_NOTIFICATION_UNITS - used);
}

std::string _file_problem_notice(std::string_view problem) {
    const std::string tail = " " + std::string(DEFAULTS_STAND_MESSAGE);
    return cut_to_units(problem, MAX_NOTIFICATION_UNITS - _utf16_units(tail)) + tail;
}

}  // namespace voxmere::tray
