/*
 * Hands block code to the embedded interpreter's check and turns the outcome into nothing or an
 * error text. Code that passes gives nullopt and a refusal returns the check's own text unchanged.
 * A missing interpreter or a failed check gives a message behind a prefix in the chosen language.
 */
#include "core/block_code_check.hpp"

#include "core/embedded_python.hpp"
#include "core/python_module_api.hpp"

namespace orvs {

namespace {

std::string refusal(std::string_view reason, bool lang_en) {
    return std::string(lang_en ? "Code error: " : "Ошибка в коде: ") + std::string(reason);
}

}  // namespace

std::optional<std::string> check_block_user_code(std::string_view code, bool lang_en) {
    // A check that comes while the interpreter still starts waits for it.
    const python_module::Calls* python = EmbeddedPython::calls();
    if (python == nullptr) {
        return refusal(lang_en ? "the code check is not available" : "проверка кода недоступна",
                       lang_en);
    }
    std::string text;
    switch (python->check_block_user_code(code.data(), code.size(), lang_en, &text)) {
        case python_module::CodeCheck::Passes:
            return std::nullopt;
        case python_module::CodeCheck::Refused:
            return text;
        case python_module::CodeCheck::Failed:
            break;
    }
    return refusal(text, lang_en);
}

}  // namespace orvs
