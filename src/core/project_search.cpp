#include "core/project_search.hpp"

#include <QStringList>
#include <algorithm>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>

#include "models/pytext.hpp"
#include "models/qt_text.hpp"
#include "storage/file_module_store.hpp"
#include "storage/library_templates.hpp"

namespace orvs {

namespace {

constexpr std::string_view BLANK_SHEET_NAME = "List_1";

bool starts_with_ascii_nocase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

std::string_view without_leading_zeros(std::string_view digits) {
    const std::size_t first = digits.find_first_not_of('0');
    return first == std::string_view::npos ? std::string_view("0") : digits.substr(first);
}

std::string normal_link_id(std::string_view text) {
    std::string rest = py::strip(text);
    for (const std::string_view prefix : {std::string_view("in_"), std::string_view("out_")}) {
        if (starts_with_ascii_nocase(rest, prefix)) {
            rest = py::strip(std::string_view(rest).substr(prefix.size()));
            break;
        }
    }
    if (py::is_ascii_digits(rest)) return std::string(without_leading_zeros(rest));
    return rest;
}

// The number of a port named in_<digits> or out_<digits> (prefixes in lower case only).
std::optional<std::string_view> port_link_number(std::string_view port) {
    std::string_view rest;
    if (port.substr(0, 3) == "in_") {
        rest = port.substr(3);
    } else if (port.substr(0, 4) == "out_") {
        rest = port.substr(4);
    } else {
        return std::nullopt;
    }
    if (!py::is_ascii_digits(rest)) return std::nullopt;
    return without_leading_zeros(rest);
}

const std::string* matching_port(const Node& node, const std::string& number) {
    for (const auto* ports : {&node.inputs, &node.outputs}) {
        for (const std::string& port : *ports) {
            const auto found = port_link_number(port);
            if (found && *found == number) return &port;
        }
    }
    return nullptr;
}

std::string sheet_label(std::string_view sheet_name) {
    std::string sheet = py::strip(sheet_name);
    return sheet.empty() ? std::string(BLANK_SHEET_NAME) : sheet;
}

bool contains_folded(const std::string& text, const std::string& folded_query) {
    return py::casefold(text).find(folded_query) != std::string::npos;
}

}  // namespace

QString normalize_link_id(const QString& text) {
    return to_qstring(normal_link_id(to_std_string(text)));
}

std::vector<SearchHit> search_project(const Project& project, const SearchCriteria& criteria,
                                      const ModuleStore& store, const QString& language) {
    const bool english = language == QStringLiteral("en");
    const std::string title_query = py::strip(to_std_string(criteria.title_query));
    const std::string library_query = py::strip(to_std_string(criteria.library_name_query));
    const std::string link_query = to_std_string(criteria.link_id_query);
    const bool by_title = criteria.use_title && !title_query.empty();
    const bool by_library = criteria.use_library_name && !library_query.empty();
    const std::string link_number = criteria.use_link_id && !py::strip(link_query).empty()
                                        ? normal_link_id(link_query)
                                        : std::string();
    const bool by_link_id = !link_number.empty();
    if (!by_title && !by_library && !by_link_id) return {};

    const std::string folded_title_query = py::casefold(title_query);
    const std::string folded_library_query = py::casefold(library_query);
    // One state of the library folders and the module store for the whole search.
    const LookupBatch batch;
    const LibraryNameLookup lookup(store);

    std::vector<SearchHit> hits;
    std::vector<std::pair<std::string, std::string>> keys;
    for (const Node& node : project.nodes) {
        std::string summary;
        const auto add_reason = [&summary](std::string_view reason) {
            if (!summary.empty()) summary += ", ";
            summary += reason;
        };
        if (by_title) {
            if (!contains_folded(node.title, folded_title_query)) continue;
            add_reason(english ? "name" : "имя");
        }
        std::optional<std::string> label;
        if (by_library) {
            label = lookup.node_canvas_source_label(node);
            if (!contains_folded(*label, folded_library_query)) continue;
            add_reason(english ? "library" : "библиотека");
        }
        if (by_link_id) {
            const std::string* port = matching_port(node, link_number);
            if (port == nullptr) continue;
            add_reason("LinkID " + link_number + " (" + *port + ")");
        }
        if (!label) label = lookup.node_canvas_source_label(node);
        const std::string sheet = sheet_label(node.sheet_name);
        keys.emplace_back(py::lower(sheet), py::lower(node.title));
        hits.push_back(SearchHit{to_qstring(node.id), to_qstring(node.title), to_qstring(*label),
                                 to_qstring(sheet), to_qstring(summary)});
    }

    // UTF-8 byte order is code point order, as Python compares texts.
    std::vector<std::size_t> order(hits.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(),
                     [&keys](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    std::vector<SearchHit> sorted;
    sorted.reserve(hits.size());
    for (const std::size_t i : order) sorted.push_back(std::move(hits[i]));
    return sorted;
}

std::vector<SearchHit> search_project(const Project& project, const SearchCriteria& criteria,
                                      const QString& language) {
    return search_project(project, criteria, FileModuleStore(), language);
}

QString format_hit_line(const SearchHit& hit, const QString&) {
    return QStringList{hit.title, hit.library_name, hit.sheet_name, hit.match_summary}.join(
        QStringLiteral(" · "));
}

}  // namespace orvs
