// Writes a project archive with the landed repository, for the start-up checks and figures:
//
//   project_file_tool <out.lorv> <blocks>
//
// The blocks stand on a grid, each wired to the next one.
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include "bench_grid_project.hpp"
#include "memory_module_store.hpp"
#include "storage/project_repository.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: project_file_tool <out.lorv> <blocks>\n";
        return 2;
    }
    try {
        orvs::Project project = orvs_bench::grid_project(std::atoi(argv[2]));
        orvs::test_support::MemoryModuleStore store;
        orvs::JsonProjectRepository().save(project, argv[1], store);
    } catch (const std::exception& error) {
        std::cerr << error.what() << "\n";
        return 1;
    }
    return 0;
}
