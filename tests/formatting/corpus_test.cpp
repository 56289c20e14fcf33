// The Hungarian test corpus (tests/data/corpus_hu.tsv), which the accuracy benchmark speaks and
// the real-weight tests dictate: its rows are well formed, it holds every Hungarian letter in
// both cases, and each expected formatted text is what the formatter makes of the spoken words
// with the shipped command and replacement files. A formatter change that alters a realistic
// dictation, or a corpus edit that breaks a row, fails here rather than as a puzzling accuracy
// figure.
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "voxmere/dictation_formatter.hpp"

namespace {

struct Row {
    std::string id, spoken, formatted;
};

std::vector<std::string> split_tabs(const std::string& line) {
    std::vector<std::string> fields;
    std::size_t from = 0;
    for (std::size_t tab; (tab = line.find('\t', from)) != std::string::npos; from = tab + 1)
        fields.push_back(line.substr(from, tab - from));
    fields.push_back(line.substr(from));
    return fields;
}

// The formatted column writes a line break as \n and a tab as \t.
std::string unescape(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) {
            const char c = s[++i];
            out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::vector<Row> read_corpus() {
    std::ifstream in(std::filesystem::path(VOXMERE_TEST_DATA) / "corpus_hu.tsv");
    EXPECT_TRUE(in) << "cannot read corpus_hu.tsv";
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "id\tspoken\tformatted");
    std::vector<Row> rows;
    while (std::getline(in, line)) {
        const std::vector<std::string> f = split_tabs(line);
        EXPECT_EQ(f.size(), 3u) << line;
        if (f.size() == 3) rows.push_back({f[0], f[1], unescape(f[2])});
    }
    return rows;
}

TEST(Corpus, RowsAreWellFormedAndCoverEveryHungarianLetter) {
    const std::vector<Row> rows = read_corpus();
    EXPECT_GE(rows.size(), 200u);
    std::set<std::string> ids;
    std::string all;
    for (const Row& r : rows) {
        EXPECT_TRUE(ids.insert(r.id).second) << "duplicate id " << r.id;
        EXPECT_FALSE(r.spoken.empty()) << r.id;
        EXPECT_EQ(r.spoken.find_first_of("\r\n"), std::string::npos) << r.id;
        all += r.spoken + " ";
    }
    for (const char* letter :
         {"á", "é", "í", "ó", "ö", "ő", "ú", "ü", "ű", "Á", "É", "Í", "Ó", "Ö", "Ő", "Ú", "Ü", "Ű"})
        EXPECT_NE(all.find(letter), std::string::npos) << "no " << letter << " in the corpus";
}

TEST(Corpus, ExpectedFormattedTextsAreTheFormattersWithTheShippedFiles) {
    voxmere::testing::TempDir base("vx-corpus");
    for (const char* name : {"command_words_hu.json", "replacements.json"})
        std::filesystem::copy_file(std::filesystem::path(VOXMERE_RESOURCES) / name, base / name);
    int checked = 0;
    for (const Row& r : read_corpus()) {
        if (r.formatted.empty()) continue;
        const voxmere::formatting::FormatResult got =
            voxmere::formatting::postprocess(r.spoken, base.path());
        EXPECT_FALSE(got.action) << r.id;
        EXPECT_EQ(got.text, r.formatted) << r.id << ": " << r.spoken;
        ++checked;
    }
    EXPECT_GE(checked, 20);
}

}  // namespace
