#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace orvs {

// The two interface and log languages.
enum class Language { RU, EN };

// The language a stored setting or a caller's code names: "en" stays English, anything else
// (other spellings included) is Russian.
Language language_from_setting(std::string_view value);

// "ru" or "en", the code the settings store and the engine package use.
std::string_view language_code(Language language);

// One text in both languages.
struct BilingualText {
    std::string ru;
    std::string en;
    const std::string& in(Language language) const { return language == Language::EN ? en : ru; }
    bool operator==(const BilingualText&) const = default;
};

// A failure whose text the window shows. what() is the Russian text; one made with both texts
// gives the English one for an English interface.
class BilingualError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
    BilingualError(const std::string& ru, std::string en)
        : std::runtime_error(ru), en_(std::move(en)) {}

    std::string message(Language language) const {
        return language == Language::EN && !en_.empty() ? en_ : std::string(what());
    }

private:
    std::string en_;
};

}  // namespace orvs
