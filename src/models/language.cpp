/*
 * Converts between the Language enum and its two codes, "ru" and "en".
 */
#include "models/language.hpp"

namespace orvs {

Language language_from_setting(std::string_view value) {
    return value == "en" ? Language::EN : Language::RU;
}

std::string_view language_code(Language language) { return language == Language::EN ? "en" : "ru"; }

}  // namespace orvs
