/*
 * Answers every search with an empty list of hits.
 */
#include "core/project_search.hpp"

namespace orvs {

std::vector<SearchHit> search_project(const Project&, const SearchCriteria&, const QString&) {
    return {};
}

}  // namespace orvs
