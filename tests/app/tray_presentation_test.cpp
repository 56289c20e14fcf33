// The tray presentation: image pixels, the state tables, the title rule, notifications and the
// file-opening menu actions.
#include <gtest/gtest.h>

#include "test_support.hpp"
#include "tray_internal.hpp"
#include "voxmere/diagnostic_log.hpp"
#include "voxmere/errors.hpp"
#include "voxmere/text.hpp"
#include "voxmere/voxmere_tray.hpp"

namespace fs = std::filesystem;
using namespace voxmere::tray;
using voxmere::Error;
using voxmere::testing::read_file;
using voxmere::testing::TempDir;
using Px = std::array<std::uint8_t, 4>;

namespace {

constexpr Px kOutline = {0x11, 0x11, 0x11, 0xff};
constexpr Px kWhite = {0xff, 0xff, 0xff, 0xff};

// Records titles and notifications; can refuse either.
class RecordingTray : public TrayIcon {
  public:
    void run(std::function<void(TrayIcon&)>) override {}
    void set_visible(bool) override {}
    void set_image(const Image& img) override { image = &img; }
    void set_title(const std::string& t) override {
        if (refuse) throw Error(voxmere::ErrorKind::tray, "refused");
        title = t;
    }
    void update_menu() override {}
    void notify(const std::string& t, const std::string& m) override {
        if (refuse) throw Error(voxmere::ErrorKind::tray, "balloon\nrefused");
        notes.push_back(t + " | " + m);
    }
    void stop() override {}

    const Image* image = nullptr;
    std::string title = "Voxmere";
    std::vector<std::string> notes;
    bool refuse = false;
};

class PresentationTest : public ::testing::Test {
  protected:
    PresentationTest() {
        _draw_state_images();
        set_log_file(tmp.path() / "tray_debug.log");
        Backend b;
        b.make_tray = [this](std::string, Image, std::string, std::vector<MenuItem> menu) {
            auto t = std::make_unique<RecordingTray>();
            tray = t.get();
            items = std::move(menu);
            return t;
        };
        b.open_path = [this](const fs::path& p) {
            opened.push_back(p);
            if (fail_open) throw Error(voxmere::ErrorKind::shell, "no application");
        };
        app = std::make_unique<TrayApp>(std::move(b), tmp.path());
    }
    ~PresentationTest() override { set_log_file({}); }

    // Log entries without time stamps, skipping the constructor's line.
    std::vector<std::string> log_lines() {
        const std::string text = read_file(tmp.path() / "tray_debug.log");
        std::vector<std::string> out;
        std::size_t start = 0;
        for (std::size_t i; (i = text.find("\r\n", start)) != std::string::npos; start = i + 2) {
            std::string line = text.substr(start, i - start);
            if (line.starts_with("[") && line.size() > 22 && line[20] == ']') line.erase(0, 22);
            if (!line.starts_with("TrayApp init")) out.push_back(line);
        }
        return out;
    }

    TempDir tmp{"vx-present"};
    RecordingTray* tray = nullptr;
    std::vector<MenuItem> items;
    std::vector<fs::path> opened;
    bool fail_open = false;
    std::unique_ptr<TrayApp> app;
};

}  // namespace

// Corners outside the rounded outline keep the background; the outline is 2 pixels wide along
// the inside of the box; the dot's inside and the letter are in fg, the dot's rim dark.
TEST(MakeIcon, DrawsOutlineLetterAndDotAtTheirPlaces) {
    const Image img = _make_icon("#c62828", "#ffffff");
    const Px bg = {0xc6, 0x28, 0x28, 0xff};
    ASSERT_EQ(img.width, 64);
    ASSERT_EQ(img.height, 64);
    for (auto [x, y] : {std::pair{0, 0}, {63, 63}, {2, 2}, {61, 2}, {2, 61}, {61, 61}, {4, 4}})
        EXPECT_EQ(img.at(x, y), bg) << x << "," << y;
    for (auto [x, y] : {std::pair{2, 32}, {3, 32}, {32, 2}, {32, 3}, {61, 32}, {60, 32}, {32, 61}})
        EXPECT_EQ(img.at(x, y), kOutline) << x << "," << y;
    for (auto [x, y] : {std::pair{1, 32}, {4, 32}, {32, 4}, {59, 32}, {32, 62}})
        EXPECT_EQ(img.at(x, y), bg) << x << "," << y;

    EXPECT_EQ(img.at(52, 52), kWhite);
    EXPECT_EQ(img.at(49, 52), kWhite);
    for (auto [x, y] : {std::pair{46, 52}, {58, 52}, {52, 46}, {52, 58}})
        EXPECT_EQ(img.at(x, y), kOutline) << x << "," << y;
    EXPECT_EQ(img.at(46, 46), bg);

    // The letter's strokes: top of both arms at (22, 18), the point at the bottom centre.
    int letter_pixels = 0;
    for (int y = 18; y < 40; ++y)
        for (int x = 22; x < 42; ++x) {
            const Px p = img.at(x, y);
            EXPECT_TRUE(p == kWhite || p == bg) << x << "," << y;
            letter_pixels += p == kWhite;
        }
    EXPECT_GT(letter_pixels, 80);
    for (auto [x, y] : {std::pair{22, 18}, {23, 19}, {36, 18}, {37, 19}, {29, 36}, {30, 37}})
        EXPECT_EQ(img.at(x, y), kWhite) << x << "," << y;
    EXPECT_EQ(img.at(29, 18), bg);  // between the arms
    EXPECT_EQ(img.at(21, 18), bg);
}

TEST(MakeIcon, StateImagesDifferAndOnlyWorkIsDarkOnAmber) {
    _draw_state_images();
    const Image* all[] = {&ICON_INIT, &ICON_IDLE, &ICON_REC, &ICON_WORK, &ICON_DONE, &ICON_ERR};
    for (const Image* a : all)
        for (const Image* b : all)
            if (a != b) {
                EXPECT_NE(*a, *b);
            }
    EXPECT_EQ(ICON_WORK.at(52, 52), (Px{0, 0, 0, 0xff}));
    EXPECT_EQ(ICON_WORK.at(0, 0), (Px{0xf9, 0xa8, 0x25, 0xff}));
    EXPECT_EQ(ICON_ERR.at(22, 18), kWhite);
    EXPECT_EQ(ICON_INIT.at(0, 0), (Px{0x15, 0x65, 0xc0, 0xff}));
    EXPECT_THROW(_make_icon("#12345", "#ffffff"), Error);
    EXPECT_THROW(_make_icon("#12345g", "#ffffff"), Error);
}

// ---- Icons at the sizes a tray shows ------------------------------------------------------

// The regions of pixels of one colour (neighbours across corners count, as the eye joins them),
// each as its list of pixels.
std::vector<std::vector<std::pair<int, int>>> regions_of(const Image& img, const Px& colour) {
    std::vector<std::vector<std::pair<int, int>>> regions;
    std::vector<bool> seen(static_cast<std::size_t>(img.width) * img.height, false);
    for (int y0 = 0; y0 < img.height; ++y0)
        for (int x0 = 0; x0 < img.width; ++x0) {
            if (seen[y0 * img.width + x0] || img.at(x0, y0) != colour) continue;
            std::vector<std::pair<int, int>> region, todo{{x0, y0}};
            seen[y0 * img.width + x0] = true;
            while (!todo.empty()) {
                const auto [x, y] = todo.back();
                todo.pop_back();
                region.push_back({x, y});
                for (int ny = y - 1; ny <= y + 1; ++ny)
                    for (int nx = x - 1; nx <= x + 1; ++nx) {
                        if (nx < 0 || ny < 0 || nx >= img.width || ny >= img.height) continue;
                        if (seen[ny * img.width + nx] || img.at(nx, ny) != colour) continue;
                        seen[ny * img.width + nx] = true;
                        todo.push_back({nx, ny});
                    }
            }
            regions.push_back(std::move(region));
        }
    return regions;
}

struct Box {
    int x0 = 1 << 20, y0 = 1 << 20, x1 = -1, y1 = -1;
};
Box box_of(const std::vector<std::pair<int, int>>& region) {
    Box b;
    for (auto [x, y] : region) {
        b.x0 = std::min(b.x0, x), b.y0 = std::min(b.y0, y);
        b.x1 = std::max(b.x1, x), b.y1 = std::max(b.y1, y);
    }
    return b;
}

// The runs of pixels of one colour along row y between x0 and x1.
int runs_in_row(const Image& img, int y, int x0, int x1, const Px& colour) {
    int runs = 0;
    for (int x = x0; x <= x1; ++x)
        if (img.at(x, y) == colour && (x == x0 || img.at(x - 1, y) != colour)) ++runs;
    return runs;
}

// What makes the icon recognisable at the sizes of the notification area (16 px at 100 %, 20 at
// 125 %, 24 at 150 %, 32 at 200 %): crisp pixels of only three colours, one unbroken rounded
// outline, a V of two arms meeting at the bottom, and a ringed dot in the lower right, apart
// from each other. Catches a scaled-down 64-pixel image (blended colours, a V of 4 x 5 pixels, a
// broken outline) and a drawing that runs off the grid.
TEST(DrawIcon, OutlineLetterAndDotStayRecognisableAtTraySizes) {
    const Px bg = {0x2e, 0x7d, 0x32, 0xff};
    for (int size : {16, 20, 24, 32}) {
        SCOPED_TRACE("size " + std::to_string(size));
        const Image img = _draw_icon("#2e7d32", "#ffffff", "V", size);
        ASSERT_EQ(img.width, size);
        ASSERT_EQ(img.height, size);
        for (int y = 0; y < size; ++y)
            for (int x = 0; x < size; ++x) {
                const Px p = img.at(x, y);
                ASSERT_TRUE(p == bg || p == kWhite || p == kOutline) << x << "," << y;
            }

        // The outline: one ring along the edge whose corners are rounded off.
        const auto rings = regions_of(img, kOutline);
        std::size_t ring = 0;
        for (std::size_t i = 1; i < rings.size(); ++i)
            if (rings[i].size() > rings[ring].size()) ring = i;
        const Box edge = box_of(rings[ring]);
        EXPECT_LE(edge.x0, 1);
        EXPECT_LE(edge.y0, 1);
        EXPECT_GE(edge.x1, size - 2);
        EXPECT_GE(edge.y1, size - 2);
        for (int i = size / 4; i < size - size / 4; ++i) {
            EXPECT_EQ(img.at(i, edge.y0), kOutline) << "top edge at " << i;
            EXPECT_EQ(img.at(i, edge.y1), kOutline) << "bottom edge at " << i;
            EXPECT_EQ(img.at(edge.x0, i), kOutline) << "left edge at " << i;
            EXPECT_EQ(img.at(edge.x1, i), kOutline) << "right edge at " << i;
        }
        for (auto [x, y] : {std::pair{0, 0}, {size - 1, 0}, {0, size - 1}, {size - 1, size - 1}})
            EXPECT_EQ(img.at(x, y), bg) << "corner " << x << "," << y;

        // Two white shapes: the letter, and the dot's inside.
        const auto white = regions_of(img, kWhite);
        ASSERT_EQ(white.size(), 2u);
        const Box a = box_of(white[0]), b = box_of(white[1]);
        const Box letter = a.y0 < b.y0 ? a : b, dot = a.y0 < b.y0 ? b : a;
        EXPECT_GE(letter.x1 - letter.x0 + 1, 7);
        EXPECT_GE(letter.y1 - letter.y0 + 1, 7);
        EXPECT_EQ(runs_in_row(img, letter.y0, letter.x0, letter.x1, kWhite), 2) << "two arms";
        EXPECT_EQ(runs_in_row(img, letter.y1, letter.x0, letter.x1, kWhite), 1) << "one point";
        EXPECT_LT(letter.x1, dot.x0) << "the letter stays clear of the dot";
        EXPECT_GT(letter.x0, edge.x0 + 1);
        EXPECT_GT(letter.y0, edge.y0 + 1);

        EXPECT_GT(dot.x0, size / 2);
        EXPECT_GT(dot.y0, size / 2);
        EXPECT_GE(dot.x1 - dot.x0 + 1, 3);
        EXPECT_EQ(dot.x1 - dot.x0, dot.y1 - dot.y0) << "round, not a bar";
        const int cx = (dot.x0 + dot.x1) / 2, cy = (dot.y0 + dot.y1) / 2;
        for (auto [x, y] :
             {std::pair{dot.x0 - 1, cy}, {dot.x1 + 1, cy}, {cx, dot.y0 - 1}, {cx, dot.y1 + 1}})
            EXPECT_EQ(img.at(x, y), kOutline) << "the dot's ring at " << x << "," << y;
    }
}

// Catches a facility that scales the 64-pixel image when a drawing for the size exists, and one
// that loses the drawing on the way (a copy, a state image).
TEST(DrawIcon, StateImagesAreDrawnAfreshAtOtherSizesAndPlainImagesScaled) {
    _draw_state_images();
    EXPECT_EQ(image_at_size(ICON_WORK, 24), _draw_icon("#f9a825", "#000000", "V", 24));
    EXPECT_EQ(image_at_size(ICON_WORK, 64), ICON_WORK);
    EXPECT_EQ(image_at_size(ICON_REC, 64), _make_icon("#c62828"));
    EXPECT_EQ(image_at_size(Image(ICON_IDLE), 20), _draw_icon("#616161", "#ffffff", "V", 20));

    Image plain(4, 4);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x)
            plain.set(x, y, x < 2 ? Px{200, 0, 0, 255} : Px{0, 0, 100, 255});
    const Image half = image_at_size(plain, 2);
    EXPECT_EQ(half.at(0, 1), (Px{200, 0, 0, 255}));
    EXPECT_EQ(half.at(1, 0), (Px{0, 0, 100, 255}));
    EXPECT_EQ(image_at_size(plain, 1).at(0, 0), (Px{100, 0, 50, 255}));
    EXPECT_EQ(image_at_size(plain, 8).at(7, 7), (Px{0, 0, 100, 255}));

    EXPECT_THROW(_draw_icon("#2e7d32", "#ffffff", "V", 15), Error);
}

// Catches a table row out of order (a state shown with another's image, label or code).
TEST(StateTables, GiveEachStateItsCodeImageAndLabel) {
    _draw_state_images();
    const struct {
        State state;
        const char* code;
        const Image* image;
        const char* label;
    } cases[] = {
        {State::indul, "indul", &ICON_INIT, "Indulas"},
        {State::betoltes, "betoltes", &ICON_INIT, "Betoltes"},
        {State::idle, "idle", &ICON_IDLE, "Keszenlet"},
        {State::rec, "rec", &ICON_REC, "Felvetel"},
        {State::transcribing, "transcribing", &ICON_WORK, "Feldolgozas"},
        {State::done, "done", &ICON_DONE, "Kesz"},
        {State::error, "error", &ICON_ERR, "Hiba"},
    };
    for (const auto& c : cases) {
        const StateRow& row = _state_row(c.state);
        EXPECT_EQ(row.state, c.state) << c.code;
        EXPECT_EQ(row.code, c.code);
        EXPECT_EQ(row.image, c.image) << c.code;
        EXPECT_EQ(row.label, c.label);
    }
}

TEST(TitleText, CutsAtSixtyCharactersAndTurnsLineFeedsIntoSpaces) {
    const std::string o60 = [] {
        std::string s;
        for (int i = 0; i < 60; ++i) s += "ő";
        return s;
    }();
    const std::string o57 = o60.substr(0, 57 * 2);
    const struct {
        std::string extra, title;
    } cases[] = {
        {"", "Voxmere - Kesz"},
        {o60, "Voxmere - Kesz | " + o60},
        {o60 + "x", "Voxmere - Kesz | " + o57 + "..."},
        {"  egy\nketto\r\nhar\tom \n", "Voxmere - Kesz | egy ketto\r har\tom"},
        {" \n\t ", "Voxmere - Kesz | "},
    };
    for (const auto& c : cases) EXPECT_EQ(_title_text("Kesz", c.extra), c.title) << c.extra;
}

TEST_F(PresentationTest, TitleUsesTheCurrentStateAndKeepsTheOldOneWhenRefused) {
    app->toggle_enabled(*tray, items[1]);
    EXPECT_EQ(items[1].label(), "Diktalas: KI");
    app->on_state(State::transcribing);
    EXPECT_EQ(tray->image, &ICON_WORK);
    EXPECT_EQ(tray->title, "Voxmere - Feldolgozas");
    EXPECT_EQ(items[0].label(), "Allapot: transcribing");

    tray->refuse = true;
    app->on_state(State::done);
    EXPECT_EQ(tray->title, "Voxmere - Feldolgozas");
    EXPECT_EQ(log_lines(),
              (std::vector<std::string>{"Allapot -> idle", "Allapot -> transcribing",
                                        "Allapot -> done", "title hiba: TrayError: refused"}));
}

TEST_F(PresentationTest, RefusedNotificationLogsOnlyTheFailureLine) {
    app->test_notify(*tray, items[3]);
    tray->refuse = true;
    app->test_notify(*tray, items[3]);
    EXPECT_EQ(tray->notes, std::vector<std::string>{"Voxmere | Ez egy tray ertesites teszt."});
    EXPECT_EQ(log_lines(),
              (std::vector<std::string>{"notify: Voxmere | Ez egy tray ertesites teszt.",
                                        "notify hiba: TrayError: balloon\\nrefused"}));
}

TEST_F(PresentationTest, OpenLogCreatesAPlaceholderThatStaysAtTheTop) {
    fs::remove(tmp.path() / "tray_debug.log");
    app->open_log(*tray, items[5]);
    EXPECT_EQ(read_file(tmp.path() / "tray_debug.log"), "Nincs meg log.\r\n");
    log("utana");
    const std::string text = read_file(tmp.path() / "tray_debug.log");
    EXPECT_TRUE(text.starts_with("Nincs meg log.\r\n["));
    EXPECT_TRUE(text.ends_with("] utana\r\n"));

    // An existing log is opened untouched.
    app->open_log(*tray, items[5]);
    EXPECT_EQ(read_file(tmp.path() / "tray_debug.log"), text);
    app->open_folder(*tray, items[4]);
    EXPECT_EQ(opened, (std::vector<fs::path>{tmp.path() / "tray_debug.log",
                                             tmp.path() / "tray_debug.log", tmp.path()}));
}

// Mended fault: a failed "Mappa megnyitasa" or "Log megnyitasa" did nothing at all, so the
// menu looked broken; now the user is told why.
TEST_F(PresentationTest, FailedOpeningIsLoggedAndNotified) {
    fail_open = true;
    app->open_folder(*tray, items[4]);
    app->open_log(*tray, items[5]);
    EXPECT_EQ(opened.size(), 2u);
    EXPECT_EQ(log_lines(), (std::vector<std::string>{"HIBA open_folder: ShellError: no application",
                                                     "notify: Voxmere hiba | no application",
                                                     "HIBA open_log: ShellError: no application",
                                                     "notify: Voxmere hiba | no application"}));
    EXPECT_EQ(tray->notes, (std::vector<std::string>{"Voxmere hiba | no application",
                                                     "Voxmere hiba | no application"}));
    // A notification that is refused too still leaves the menu action returning normally.
    tray->refuse = true;
    EXPECT_NO_THROW(app->open_folder(*tray, items[4]));
}

namespace {

std::size_t utf16_length(const std::string& s) {
    return voxmere::utf32_to_utf16(voxmere::utf8_to_utf32_lenient(s)).size();
}

}  // namespace

// The balloon holds 255 characters: a longer start-up error used to lose the folder the user
// had to put the model into. The folder stays whole while it fits at all.
TEST(StartupErrorNotice, MissingModelNamesTheWholeFolderWithinTheBalloon) {
    const std::string user = "C:\\Users\\Kördi Ábel\\AppData\\Local\\Voxmere\\models\\";
    const struct {
        std::string folder;
        bool download_failed;
        std::vector<std::string> expected_parts;
    } cases[] = {
        {user + "small",
         true,
         {"A modell letoltese nem sikerult.",
          "Hianyzo fajlok: config.json, model.bin, tokenizer.json, vocabulary.txt.",
          "ide: " + user + "small (README.txt)."}},
        {user + "small", false, {"Hianyzik a beszedmodell.", "tokenizer.json", "README.txt"}},
        // Too long for the list of files: the folder and the readme stay.
        {user + std::string(110, 'm'), true, {user + std::string(110, 'm') + " (README.txt)."}},
        // Longer than any sentence around it: the folder alone.
        {user + std::string(180, 'm'), true, {"ide: " + user + std::string(180, 'm')}},
    };
    for (const auto& c : cases) {
        const std::string notice = _startup_error_notice(
            std::make_exception_ptr(voxmere::MissingFilesError(
                voxmere::ErrorKind::model_download, std::string(400, 'x'),
                voxmere::path_from_utf8(c.folder),
                {"config.json", "model.bin", "tokenizer.json", "vocabulary.txt"},
                c.download_failed)),
            "README.txt");
        EXPECT_LE(utf16_length(notice), MAX_NOTIFICATION_UNITS) << notice;
        for (const auto& part : c.expected_parts)
            EXPECT_NE(notice.find(part), std::string::npos) << part << " not in " << notice;
        // The English detail is the log's.
        EXPECT_EQ(notice.find("xxx"), std::string::npos) << notice;
    }
}

// Any other failure: its kind in Hungarian, then as much of the English message as fits, on one
// line; characters outside the BMP count twice, as in the balloon.
TEST(StartupErrorNotice, OtherFailuresLeadInHungarianAndCutTheDetail) {
    const struct {
        std::exception_ptr error;
        std::string expected;
    } cases[] = {
        {std::make_exception_ptr(
             Error(voxmere::ErrorKind::settings, "settings.json: \"threads\" is 0")),
         "Hibas beallitas a settings.json fajlban. Reszletek: Log megnyitasa. settings.json: "
         "\"threads\" is 0"},
        {std::make_exception_ptr(voxmere::LibraryError("PortAudio", "no device\nat all")),
         "A mikrofon nem nyithato meg. Reszletek: Log megnyitasa. no device\\nat all"},
        {std::make_exception_ptr(Error(voxmere::ErrorKind::speech_engine, "built without it")),
         "A beszedfelismero nem indult el. Reszletek: Log megnyitasa. built without it"},
        {std::make_exception_ptr(voxmere::LibraryError("CTranslate2", "no model.bin")),
         "A beszedfelismero nem indult el. Reszletek: Log megnyitasa. no model.bin"},
        {std::make_exception_ptr(Error(voxmere::ErrorKind::model, "cut short")),
         "A beszedmodell nem toltheto be. Reszletek: Log megnyitasa. cut short"},
        {std::make_exception_ptr(voxmere::LibraryError("libsndfile", "odd")),
         "A Voxmere nem tudott elindulni. Reszletek: Log megnyitasa. odd"},
        {std::make_exception_ptr(std::runtime_error("odd")),
         "A Voxmere nem tudott elindulni. Reszletek: Log megnyitasa. odd"},
    };
    for (const auto& c : cases) EXPECT_EQ(_startup_error_notice(c.error, "README.txt"), c.expected);

    std::string emoji;
    for (int i = 0; i < 200; ++i) emoji += "\xF0\x9F\x98\x80";  // U+1F600, two UTF-16 units
    const std::string cut = _startup_error_notice(
        std::make_exception_ptr(Error(voxmere::ErrorKind::hub, "ok " + emoji)), "README.txt");
    EXPECT_LE(utf16_length(cut), MAX_NOTIFICATION_UNITS);
    EXPECT_GE(utf16_length(cut), MAX_NOTIFICATION_UNITS - 1);
    EXPECT_TRUE(cut.ends_with("\xF0\x9F\x98\x80...")) << cut;
}
