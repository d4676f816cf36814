#pragma once

// Finding the blocks of a project by title, by library block or by LinkID.

#include <QMetaType>
#include <QString>
#include <vector>

#include "models/project.hpp"

namespace orvs {

struct SearchCriteria {
    bool use_title = false;
    QString title_query;
    bool use_library_name = false;
    QString library_name_query;
    bool use_link_id = false;
    QString link_id_query;
};

struct SearchHit {
    QString node_id;
    QString title;
    QString library_name;
    QString sheet_name;
    QString match_summary;
};

std::vector<SearchHit> search_project(const Project& project, const SearchCriteria& criteria,
                                      const QString& language = QStringLiteral("ru"));

}  // namespace orvs

Q_DECLARE_METATYPE(orvs::SearchCriteria)
