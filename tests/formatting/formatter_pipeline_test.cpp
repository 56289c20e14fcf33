// The pipeline: action test, spoken commands, replacements, spacing and value templates.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "voxmere/dictation_formatter.hpp"
#include "voxmere/errors.hpp"
#include "voxmere/text.hpp"

namespace fmt = voxmere::formatting;
using voxmere::testing::TempDir;
using voxmere::testing::write_file;

namespace {

struct Case {
    std::string input;
    std::string text;
    std::optional<std::string> action = std::nullopt;
};

class PipelineTest : public ::testing::Test {
  protected:
    TempDir dir{"vx-fmt"};
    void commands_file(std::string_view content) {
        write_file(dir / "command_words_hu.json", content);
    }
    void replacements_file(std::string_view content) {
        write_file(dir / "replacements.json", content);
    }
    fmt::FormatResult run(std::string_view text) { return fmt::postprocess(text, dir.path()); }

    void expect_all(const std::vector<Case>& cases) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.input);
            const auto r = run(c.input);
            EXPECT_EQ(r.text, c.text);
            EXPECT_EQ(r.action, c.action);
        }
    }
};

std::string error_kind(const std::function<void()>& f, std::string* message = nullptr) {
    try {
        f();
    } catch (const voxmere::Error& e) {
        if (message) *message = e.what();
        return e.kind_name();
    }
    return "<none>";
}

fmt::ReplacementTable replacements(
    std::initializer_list<std::pair<std::string, std::string>> rows) {
    fmt::ReplacementTable t;
    for (const auto& [k, v] : rows) t.emplace_back(k, v);
    return t;
}

}  // namespace

TEST_F(PipelineTest, WorkedExamplesWithTheBuiltInTables) {
    expect_all({
        {"Szia vessző hogy vagy kérdőjel", "Szia, hogy vagy?"},
        {"Első sor új sor második sor pont", "Első sor\nmásodik sor."},
        {"Vége pont új bekezdés Következő", "Vége.\n\nKövetkező"},
        {"első új sor vessző második", "első, második"},
        {"név tabulátor érték", "név\térték"},
        {"Első sor új sor tabulátor második", "Első sor\n\tmásodik"},
        {"új sor", ""},
        {"új bekezdés Szia", "Szia"},
        {"zárójel nyit szia zárójel zár pont", "( szia )."},
        {"idézőjel szia idézőjel", "\" szia \""},
        {"Ez kötőjel az", "Ez - az"},
        {"Mi ez kérdőjel felkiáltójel", "Mi ez?!"},
        {"pont pont", ".."},
        {"PONT", "."},
        {"Szia, vessző, hogy vagy?", "Szia, vessző, hogy vagy?"},
        {"Az ár 3.5 euró", "Az ár 3.5 euró"},
        {"Az ár 3,5 euró", "Az ár 3,5 euró"},
        {"Találkozó 10:30-kor", "Találkozó 10:30-kor"},
        {"Hát...", "Hát..."},
        {"kérdés?Igen!Nem", "kérdés? Igen! Nem"},
        {"Visszavonás", "", "UNDO"},
        {"TÖRÖLD", "", "BACKSPACE"},
        {"Visszavonás.", "Visszavonás."},
        {"vissza vissza", "vissza vissza"},
        {"", ""},
        {" \t\u3000 ", ""},
        {"  undo\n", "", "UNDO"},
    });
}

TEST_F(PipelineTest, WorkedExamplesWithReplacements) {
    replacements_file(R"({"kft": "Kft.", "ok": "OK"})");
    expect_all({
        {"A kft rendben ok", "A Kft. rendben OK"},
        {"A KFT, és a bokor", "A Kft., és a bOKor"},
        {"töröld", "", "BACKSPACE"},
    });
}

// Guards that a value is expanded, not inserted literally, and that templates fail up front.
TEST_F(PipelineTest, UserCommandTemplatesAreExpandedAndAnInvalidOneFailsEveryDictation) {
    commands_file(R"({"commands": {"per jel": "\\\\"}})");
    EXPECT_EQ(run("a per jel b").text, "a \\ b");

    commands_file(R"({"commands": {"per jel": "\\d"}})");
    std::string message;
    EXPECT_EQ(error_kind([&] { run("egy mondat pont"); }, &message), "TemplateError");
    EXPECT_NE(message.find("\"per jel\""), std::string::npos) << message;
    EXPECT_NE(message.find("\\d"), std::string::npos) << message;
    EXPECT_EQ(run("visszavonás").action, "UNDO");

    commands_file(R"({"commands": []})");
    EXPECT_EQ(error_kind([&] { run("visszavonás"); }), "ConfigError");
    EXPECT_EQ(error_kind([&] { run(""); }), "ConfigError");
}

// Guards against an empty phrase inserting its output at every word boundary, or making every
// empty utterance an action.
TEST_F(PipelineTest, EmptyPhrasesAreIgnoredAndEmptyActionNamesTypeNothing) {
    commands_file(R"({"commands": {"": "X", "x": "y"}, "actions": {"": "UNDO", "mégse": ""}})");
    expect_all({{"a b", "a b"}, {"a x", "a y"}, {"", ""}, {"  ", ""}, {"Mégse", ""}});
    const fmt::CommandTable commands = {{"", "X"}, {"pont", "."}};
    const fmt::ActionTable actions = {{"", "UNDO"}};
    EXPECT_EQ(fmt::apply_commands("a pont", commands, actions), (fmt::FormatResult{"a .", {}}));
    EXPECT_EQ(fmt::apply_commands("", commands, actions), (fmt::FormatResult{"", {}}));
}

// Catches an action name read as the wrong action, or a user's own name (any case but the exact
// one) carried out: only "UNDO" and "BACKSPACE" are actions the dictation knows.
TEST(FormatResult, TellsItsActionAsAKind) {
    using fmt::Action;
    const struct {
        std::optional<std::string> name;
        std::optional<Action> kind;
    } cases[] = {
        {std::nullopt, std::nullopt}, {"UNDO", Action::undo},      {"BACKSPACE", Action::backspace},
        {"undo", Action::unknown},    {"CANCEL", Action::unknown},
    };
    for (const auto& c : cases)
        EXPECT_EQ((fmt::FormatResult{"", c.name}.action_kind()), c.kind) << c.name.value_or("-");
}

// Guards that an empty action name goes on through the replacements like any other text: an
// invalid replacement template fails it too, while a real action skips them.
TEST_F(PipelineTest, AnEmptyActionNameStillMeetsAnInvalidReplacementTemplate) {
    commands_file(R"({"actions": {"mégse": ""}})");
    replacements_file(R"({"kft": "\\q"})");
    for (const char* text : {"Mégse", "", "egy mondat"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(error_kind([&] { run(text); }), "TemplateError");
    }
    EXPECT_EQ(run("visszavonás").action, "UNDO");
}

// Guards the pass order: longest first (counted in characters), ties in table order, and each
// later pass sees the output of earlier ones.
TEST_F(PipelineTest, PhrasesRunLongestFirstAndLaterPassesSeeEarlierOutput) {
    // "kettő pont" ties with "kettőspont" (10 characters); its output holds "pont", which the
    // 4-character pass turns into a full stop. The output of the shorter "ab" comes too late.
    commands_file(R"({"commands": {"kettő pont": "2 pont", "ab": "pont"}})");
    expect_all({{"kettő pont", "2."}, {"x ab", "x pont"}});

    const fmt::CommandTable commands = {{"déé", "Y"}, {"abcd", "X"}};
    EXPECT_EQ(fmt::apply_commands("abcd déé", commands, {}).text, "X Y");
    EXPECT_EQ(fmt::apply_replacements("abcdéé", replacements({{"déé", "Y"}, {"abcd", "X"}})),
              "Xéé");
}

// Guards the replacement rules: any case, inside words, left to right without overlap, chained
// keys, and the inserted value keeping its own case.
TEST_F(PipelineTest, ReplacementsMatchAnywhereInAnyCaseAndChain) {
    EXPECT_EQ(
        fmt::apply_replacements("Kft kFT kft", replacements({{"KFT", "Kft."}, {"kft", "Bt"}})),
        "Bt. Bt. Bt.");
    EXPECT_EQ(fmt::apply_replacements("aaaaa", replacements({{"aa", "b"}})), "bba");
    EXPECT_EQ(fmt::apply_replacements(" x ", replacements({{"", "E"}, {"x", "y"}})), " y ");
    EXPECT_EQ(fmt::apply_replacements("OK ok", replacements({{"ok", "rendben"}})),
              "rendben rendben");

    // Enough keys for the text to be searched through its index.
    fmt::ReplacementTable many;
    for (int i = 0; i < 12; ++i)
        many.emplace_back("k" + std::to_string(i), "<" + std::to_string(i) + ">");
    many.emplace_back("é", "e");
    many.emplace_back("<", "[");
    EXPECT_EQ(fmt::apply_replacements("k1 K11 k9é Ék5k1", many), "[1> [11> [9>e e[5>[1>");
}

TEST(CommandMatching, OccurrencesNeedWhitespaceOrAnEndOnBothSides) {
    const fmt::CommandTable commands(fmt::DEFAULT_COMMANDS.begin(), fmt::DEFAULT_COMMANDS.end());
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"pontos pont", "pontos ."},
        {"xpont pontx", "xpont pontx"},
        {"új  sor", "új  sor"},  // a space in a phrase matches one space only
        {"új\tsor", "új\tsor"},
        {"új\u00A0sor", "új\u00A0sor"},
        {"a\u200Bpont", "a\u200Bpont"},  // zero-width space is no whitespace
        {"Új Sor x", "x"},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(fmt::apply_commands(in, commands, {}).text, out);
    }
    EXPECT_EQ(fmt::apply_commands(std::nullopt, commands, {}).text, "");
}

// Guards the whitespace set: all 29 characters delimit a phrase, are trimmed and are removed
// before a mark; look-alikes outside the set are not.
TEST(Whitespace, EveryCharacterOfTheSetCountsAndNoOther) {
    const std::u32string set =
        U"\u0009\u000A\u000B\u000C\u000D\u001C\u001D\u001E\u001F\u0020\u0085\u00A0\u1680"
        U"\u2000\u2001\u2002\u2003\u2004\u2005\u2006\u2007\u2008\u2009\u200A\u2028\u2029"
        U"\u202F\u205F\u3000";
    ASSERT_EQ(set.size(), 29u);
    const fmt::CommandTable commands = {{"pont", "."}};
    for (char32_t c : set) {
        const std::string ws = voxmere::utf32_to_utf8(std::u32string(1, c));
        SCOPED_TRACE(static_cast<unsigned>(c));
        EXPECT_EQ(fmt::apply_commands(ws + "a" + ws + "pont" + ws + "b" + ws, commands, {}).text,
                  "a" + ws + "." + ws + "b");
        EXPECT_EQ(fmt::normalize_spacing(ws + "a" + ws + ws + "!" + ws), "a!");
    }
    for (const char* other : {"\u200B", "\u180E", "\uFEFF", "\u2060"}) {
        SCOPED_TRACE(other);
        const std::string in = std::string("a") + other + "pont" + other + "?";
        EXPECT_EQ(fmt::apply_commands(in, commands, {}).text, in);
        EXPECT_EQ(fmt::normalize_spacing(std::string(other) + "x" + other + ","),
                  std::string(other) + "x" + other + ",");
    }
}

// Guards the mends that keep what was said: numbers and times, runs of marks, the tab, and line
// breaks without blanks around them; a mark before a letter still gets its space.
TEST(Spacing, NumbersRunsOfMarksTabsAndLineBreaksSurvive) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"3,5", "3,5"},
        {"10:30", "10:30"},
        {"1.000", "1.000"},
        {"2024.12.21", "2024.12.21"},
        {"3,a", "3, a"},
        {"a,5", "a, 5"},
        {"x3 ,5", "x3,5"},
        {"Hát...", "Hát..."},
        {"Mi ez?!", "Mi ez?!"},
        {"Vége?.Új", "Vége?. Új"},
        {"kérdés?Igen", "kérdés? Igen"},
        {"a\tb", "a\tb"},
        {"a \t  b", "a\tb"},
        {"a \t\t b", "a\tb"},
        {"a    b", "a b"},
        {"a \n b", "a\nb"},
        // Only spaces go beside a line feed: a dictated tab stays (mended: it went too).
        {"a\t\n\t b", "a\t\n\tb"},
        {"a \n \t b", "a\n\tb"},
        {"a \n \n b", "a\n\nb"},
        {"a.\n b", "a.\nb"},
        {"a \u00A0\n b", "a \u00A0\nb"},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(fmt::normalize_spacing(in), out);
    }
}

TEST(Spacing, OnlyTheFourStepsChangeTheText) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"a\tb", "a\tb"},
        {"a \t b", "a\tb"},
        {"a\n\n\nb", "a\n\n\nb"},
        {"a \n  b", "a\nb"},
        {"a \u00A0 b", "a \u00A0 b"},
        {"( a ) \" b \"", "( a ) \" b \""},
        {"a\u00A0\n ;b", "a; b"},
        {"?!?", "?!?"},
        {"x,\ny", "x,\ny"},
        {"Árvíz.Tűrő", "Árvíz. Tűrő"},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(fmt::normalize_spacing(in), out);
    }
}

// Guards the equality rule: simple lower-case mappings equal, or simple upper-case mappings
// equal, one character for one.
TEST(CaseInsensitiveMatching, VariantLettersMatchAndOneCharacterMatchesOne) {
    const std::vector<std::tuple<std::string, std::string, bool>> cases = {
        {"i", "ı", true},                         // dotless i
        {"i", "İ", true},                         // dotted capital I
        {"s", "ſ", true},                         // long s
        {"S", "ſ", true},      {"µ", "μ", true},  // micro sign, Greek mu
        {"σ", "ς", true},                         // final sigma
        {"Σ", "ς", true},      {"β", "ϐ", true},  // Greek symbol variants
        {"θ", "ϑ", true},      {"θ", "ϴ", true},      {"φ", "ϕ", true},
        {"π", "ϖ", true},      {"κ", "ϰ", true},      {"ρ", "ϱ", true},
        {"ε", "ϵ", true},      {"k", "\u212A", true},                    // Kelvin sign
        {"å", "\u212B", true},                                           // Angstrom sign
        {"ß", "ẞ", true},      {"ő", "Ő", true},      {"ǆ", "ǅ", true},  // title case
        {"ß", "ss", false},                                              // no full case folding
        {"ő", "ö", false},     {"i", "j", false},     {"é", "e\u0301", false},  // no normalisation
    };
    for (const auto& [key, text, equal] : cases) {
        SCOPED_TRACE(key + " / " + text);
        const std::string out =
            fmt::apply_replacements("<" + text + ">", replacements({{key, "#"}}));
        EXPECT_EQ(out, equal ? "<#>" : "<" + text + ">");
        // The relation is symmetric.
        EXPECT_EQ(fmt::apply_replacements("<" + key + ">", replacements({{text, "#"}})),
                  equal ? "<#>" : "<" + key + ">");
    }
}

TEST_F(PipelineTest, PhrasesAndTheActionTestUseTheFullLowerCaseMapping) {
    commands_file(R"({"commands": {"ÁRVÍZ": "~"}, "actions": {"MÉGSEM": "UNDO", "İX": "X"}})");
    expect_all({
        {"az ÁrVíZ", "az ~"},
        {"MéGSEM", "", "UNDO"},
        // "İ" lower-cases to "i" and a combining dot above, so the folded phrase has three
        // characters and a plain "ix" is no action.
        {"İX", "", "X"},
        {"i\u0307x", "", "X"},
        {"ix", "ix"},
    });
}

struct TemplateCase {
    std::string value;
    std::optional<std::string> expanded;  // nullopt: invalid
};

// Guards the template language through a replacement of "x" in "aXb".
TEST(ValueTemplates, ValidAndInvalidForms) {
    const std::vector<TemplateCase> cases = {
        {"plain", "plain"},
        {"\\\\", "\\"},
        {"\\n\\t\\r\\f\\v\\a\\b", "\n\t\r\f\v\a\b"},
        {"\\0", std::string(1, '\0')},
        {"\\012", "\n"},
        {"\\07", "\a"},
        {"\\077", "?"},
        {"\\0777", "?7"},
        {"\\08", std::string(1, '\0') + "8"},
        {"\\101", "A"},
        {"\\1010", "A0"},
        {"\\377", "\u00FF"},
        {"\\200", "\u0080"},
        {"\\477", std::nullopt},
        {"\\400", std::nullopt},
        {"\\1", std::nullopt},
        {"\\12", std::nullopt},
        {"\\18", std::nullopt},
        {"\\9", std::nullopt},
        {"[\\g<0>]", "[X]"},
        {"\\g<0>\\g<0>", "XX"},
        {"\\g<1>", std::nullopt},
        {"\\g<00>", std::nullopt},
        {"\\g", std::nullopt},
        {"\\g<0", std::nullopt},
        {"\\d", std::nullopt},
        {"\\N", std::nullopt},
        {"\\x41", std::nullopt},
        {"ends\\", std::nullopt},
        {"\\.\\-\\ \\é\\(", "\\.\\-\\ \\é\\("},
        {"\\\\d", "\\d"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value);
        const auto table = replacements({{"x", c.value}});
        if (c.expanded) {
            EXPECT_EQ(fmt::apply_replacements("aXb", table), "a" + *c.expanded + "b");
        } else {
            std::string message;
            // Invalid even where the key does not occur.
            EXPECT_EQ(error_kind([&] { fmt::apply_replacements("nothing", table); }, &message),
                      "TemplateError");
            EXPECT_NE(message.find("\"x\""), std::string::npos) << message;
        }
    }
    const fmt::CommandTable commands = {{"pont", "\\g<0>!"}, {"kulcs", "\\q"}};
    std::string message;
    EXPECT_EQ(error_kind([&] { fmt::apply_commands("PONT", commands, {}); }, &message),
              "TemplateError");
    EXPECT_NE(message.find("\"kulcs\""), std::string::npos) << message;
    EXPECT_EQ(fmt::apply_commands("a PONT", {{"pont", "\\g<0>!"}}, {}).text, "a PONT!");
}

// Guards against a table whose values keep multiplying the text until memory runs out.
TEST(Growth, ATextThatGrowsWithoutBoundFailsInsteadOfExhaustingMemory) {
    const std::string big(1001, 'a');
    std::string message;
    EXPECT_EQ(error_kind(
                  [&] {
                      fmt::apply_replacements(std::string(1000, 'b'), replacements({{"b", big}}));
                  },
                  &message),
              "FormatError");
    EXPECT_NE(message.find("\"b\""), std::string::npos) << message;
    EXPECT_EQ(fmt::apply_replacements(std::string(999, 'b'), replacements({{"b", big}})).size(),
              999u * 1001u);
}
