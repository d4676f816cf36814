#include "core/runtime_log_i18n.hpp"

namespace orvs::runtime_log_i18n {

const LogCatalogue& catalogue() {
    static const LogCatalogue instance(LOG_RU, LOG_EN, {"details", "hint"});
    return instance;
}

std::string log_text(Language language, std::string_view key, const LogValues& values) {
    return catalogue().log_text(language, key, values);
}

std::string translate_runtime_log(Language language, std::string_view message) {
    // Only English translates: a Russian interface never builds the catalogue.
    if (language != Language::EN) return std::string(message);
    return catalogue().translate(language, message);
}

}  // namespace orvs::runtime_log_i18n
