#pragma once

// Project search: blocks of one project by title, by library block and by LinkID (the number in
// a port name such as in_5 or out_5). No window code.

#include <QMetaType>
#include <QString>
#include <vector>

#include "blocks/module_store.hpp"
#include "models/project.hpp"

namespace orvs {

struct SearchCriteria {
    bool use_title = false;
    QString title_query;
    bool use_library_name = false;
    QString library_name_query;
    bool use_link_id = false;
    QString link_id_query;

    bool operator==(const SearchCriteria&) const = default;
};

struct SearchHit {
    QString node_id;
    QString title;
    QString library_name;
    QString sheet_name;
    QString match_summary;

    bool operator==(const SearchHit&) const = default;
};

// Trimmed, without an "in_" / "out_" prefix in any letter case; a number of ASCII digits without
// its leading zeros. The digits stay text, so any length compares exactly.
QString normalize_link_id(const QString& text);

// The blocks that pass every enabled check, sorted by lower-cased sheet, then title, with equal
// keys in project order. The library labels come from one lookup over the store for the whole
// search.
// Language "en" gives English summaries, anything else Russian.
std::vector<SearchHit> search_project(const Project& project, const SearchCriteria& criteria,
                                      const ModuleStore& store,
                                      const QString& language = QStringLiteral("ru"));
// The same against the module store of the user Custom folder.
std::vector<SearchHit> search_project(const Project& project, const SearchCriteria& criteria,
                                      const QString& language = QStringLiteral("ru"));

// Title, library name, sheet and summary joined by " · ".
QString format_hit_line(const SearchHit& hit, const QString& language = QStringLiteral("ru"));

}  // namespace orvs

Q_DECLARE_METATYPE(orvs::SearchCriteria)
