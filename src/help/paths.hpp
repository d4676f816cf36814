#pragma once

// Where the help pages live: the folder "help" of the resource root, one folder per language.

#include <optional>
#include <string>
#include <string_view>

namespace orvs {

// The "help" folder of the resource root.
std::string repo_help_root();
// The "en" folder for "en", the "ru" folder for any other language.
std::string lang_dir(std::string_view language);
// app/<slug>.md of the language folder.
std::string app_markdown_path(std::string_view language, std::string_view slug);
// blocks/<category>/<name>.md of the language folder; nothing for a name holding "/", "\" or NUL
// or for a path that resolves outside the language folder.
std::optional<std::string> block_markdown_path(std::string_view language, std::string_view category,
                                               std::string_view block_name);
// blocks/_python_api.md of the language folder.
std::string python_api_markdown_path(std::string_view language);
// The page file of a topic, or nothing for topics without one.
std::optional<std::string> topic_markdown_path(std::string_view language,
                                               std::string_view topic_id);
// The text of a regular UTF-8 file with its line ends made "\n"; nothing for a missing file, a
// folder, or a file that cannot be read or decoded.
std::optional<std::string> read_markdown_file(const std::string& path);

}  // namespace orvs
