#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "models/project.hpp"
#include "storage/archive_members.hpp"

namespace orvs {

inline constexpr std::string_view MORV_SUFFIX = ".morv";

namespace morv_format {
inline constexpr std::string_view MANIFEST_FORMAT = "orvs-morv";
}  // namespace morv_format

// A port of a module facade as readers take it.
struct FacadePort {
    std::string port;
    std::string label;
    std::string type = "Any";

    bool operator==(const FacadePort&) const = default;
};

// The readable ports of a facade's "inputs" or "outputs": items that are no objects or have a
// blank port are skipped; a missing label is empty, a missing type "Any". A facade that is no
// object has none.
std::vector<FacadePort> facade_ports(const Json& facade, std::string_view member);
// The facade's "params" object, empty when missing or not an object.
Json facade_params(const Json& facade);

// The manifest of a module archive: "format", "version", "name" and, with a library,
// "library": true.
Json morv_manifest_json(const std::string& module_name, bool has_library);

struct MorvContents {
    std::string name;
    Project project;
    Json facade;
};

// Reads one module archive; fails with the member check's message, the format message or an
// error naming the defect, also for an archive or a member larger than limits::MORV_MAX_BYTES.
MorvContents read_morv_file(const std::string& path);

}  // namespace orvs
