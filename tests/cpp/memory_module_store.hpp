// In-memory module store for tests: modules by name, optionally unreadable.
#pragma once

#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "blocks/module_store.hpp"
#include "models/project.hpp"
#include "models/pytext.hpp"

namespace orvs::test_support {

// Keeps modules in a map from name to project and facade JSON, so code that takes a ModuleStore
// can run without module files. Tests fill it through put and put_unreadable. Both loaders go
// through find, which strips the name, gives null for an unknown module and throws for an
// unreadable one; they turn null into nullopt and let the exception pass.
class MemoryModuleStore : public ModuleStore {
public:
    struct Entry {
        Json project;  // project JSON, read anew on every load like the file store does
        Json facade;
        bool unreadable = false;
    };

    void put(const std::string& name, const Json& project, const Json& facade = Json::object()) {
        modules_[name] = Entry{project, facade, false};
    }
    // An unreadable module still counts as existing and still gets a path, but it is left out of
    // the listed names, and loading its project or facade throws.
    void put_unreadable(const std::string& name) { modules_[name] = Entry{{}, {}, true}; }
    void remove(const std::string& name) { modules_.erase(name); }
    // Counts calls, not successes: it goes up before the lookup, so a missing or unreadable module
    // adds one too.
    mutable int project_loads = 0;

    std::vector<std::string> list_saved_module_names() const override {
        std::vector<std::string> names;
        for (const auto& [name, entry] : modules_) {
            if (!entry.unreadable) names.push_back(name);
        }
        return names;
    }
    bool name_exists_in_module_store(std::string_view name) const override {
        return modules_.count(py::strip(name)) > 0;
    }
    std::optional<std::string> find_morv_path(std::string_view name) const override {
        if (!name_exists_in_module_store(name)) return std::nullopt;
        return "/memory/" + py::strip(name) + ".morv";
    }
    std::optional<Project> load_module_project(std::string_view name) const override {
        ++project_loads;
        const Entry* entry = find(name);
        if (!entry) return std::nullopt;
        return Project::from_dict(entry->project);
    }
    std::optional<Json> load_module_facade(std::string_view name) const override {
        const Entry* entry = find(name);
        if (!entry) return std::nullopt;
        return entry->facade;
    }

private:
    const Entry* find(std::string_view name) const {
        auto it = modules_.find(py::strip(name));
        if (it == modules_.end()) return nullptr;
        if (it->second.unreadable) throw std::runtime_error("damaged archive: " + it->first);
        // Points into the map, so it is valid only until that module is removed.
        return &it->second;
    }
    std::map<std::string, Entry> modules_;
};

}  // namespace orvs::test_support
