// Reading one settings file into an ordered JSON value.
//
// nlohmann's own ordered_json parser looks up every member name with a linear search, which
// makes a file of n members cost n^2/2 string comparisons (a few milliseconds for the 1,000-entry
// files users do write). This builder gives the same result (a recurring name keeps its first
// place and takes its last value) with one hash lookup per member.
#include <optional>
#include <string>

#include "formatting_internal.hpp"
#include "voxmere/dictation_formatter.hpp"
#include "voxmere/settings_file.hpp"
#include "voxmere/text.hpp"

namespace voxmere::formatting {

namespace {

// Deeper documents count as invalid: turning a value into text recurses once per level.
constexpr std::size_t MAX_DEPTH = 512;

class OrderedBuilder {
  public:
    bool null() { return place(json(nullptr)); }
    bool boolean(bool v) { return place(json(v)); }
    bool number_integer(json::number_integer_t v) { return place(json(v)); }
    bool number_unsigned(json::number_unsigned_t v) { return place(json(v)); }
    bool number_float(json::number_float_t v, const json::string_t&) { return place(json(v)); }
    bool string(json::string_t& v) { return place(json(std::move(v))); }
    // JSON text holds no binary values.
    bool binary(json::binary_t&) { return false; }

    bool start_object(std::size_t) { return open(json::object()); }
    bool start_array(std::size_t) { return open(json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(json::string_t& name) {
        Frame& f = stack_.back();
        auto& members = static_cast<Members&>(f.value->get_ref<json::object_t&>());
        std::size_t at = members.size();
        if (members.size() < HASH_FROM) {
            for (std::size_t i = 0; i < members.size(); ++i)
                if (members[i].first == name) at = i;
        } else {
            auto key_at = [&members](std::size_t i) -> std::string_view {
                return members[i].first;
            };
            if (!f.indexed) {
                for (std::size_t i = 0; i < members.size(); ++i)
                    f.index.find_or_insert(members[i].first, i, key_at);
                f.indexed = true;
            }
            at = f.index.find_or_insert(name, members.size(), key_at);
        }
        if (at == members.size()) members.emplace_back(std::move(name), nullptr);
        f.slot = &members[at].second;
        return true;
    }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
        error_ = json_parse_error_text(e.what());
        return false;
    }

    // Why the parse stopped; empty before a failure.
    const std::string& error() const { return error_; }

    json take() { return std::move(root_); }

  private:
    using Members = json::object_t::Container;
    // Small objects are searched; from this many members on, a hash index is kept.
    static constexpr std::size_t HASH_FROM = 16;

    struct Frame {
        json* value;
        detail::KeyIndex index;
        bool indexed = false;
        json* slot = nullptr;
    };

    // Puts a value where the parser is: the root, the next array element or the current member.
    json* put(json&& v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        Frame& f = stack_.back();
        if (f.value->is_array()) {
            f.value->push_back(std::move(v));
            return &f.value->back();
        }
        *f.slot = std::move(v);
        return f.slot;
    }
    bool place(json&& v) {
        put(std::move(v));
        return true;
    }
    bool open(json&& container) {
        if (stack_.size() >= MAX_DEPTH) {
            error_ = "nested deeper than " + std::to_string(MAX_DEPTH) + " levels";
            return false;
        }
        json* where = put(std::move(container));
        stack_.push_back({where, {}, false, nullptr});
        return true;
    }
    bool close() {
        stack_.pop_back();
        return true;
    }

    json root_;
    std::vector<Frame> stack_;
    std::string error_;
};

}  // namespace

json _load_json(const std::filesystem::path& path) noexcept { return _load_json(path, nullptr); }

json _load_json(const std::filesystem::path& path, std::string* problem) noexcept {
    const auto report = [&](const std::string& what) {
        if (problem == nullptr) return;
        try {
            *problem = path_to_utf8(path) + ": " + what;
        } catch (...) {
        }
    };
    try {
        const std::optional<std::string> content = read_settings_file(path);
        if (!content) return json::object();
        if (const std::string_view bom = foreign_byte_order_mark(*content); !bom.empty()) {
            report("saved as " + std::string(bom) + ", not UTF-8; save it as UTF-8");
            return json::object();
        }
        const std::string_view text = *content;
        if (!is_valid_utf8(text)) {
            report("not valid UTF-8 text; save it as UTF-8");
            return json::object();
        }
        // An empty file is what a user starts from; it means the defaults without a word.
        if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return json::object();
        OrderedBuilder builder;
        if (!json::sax_parse(text, &builder, json::input_format_t::json, true)) {
            report("not valid JSON: " + builder.error());
            return json::object();
        }
        return builder.take();
    } catch (...) {
        return json::object();
    }
}

}  // namespace voxmere::formatting
