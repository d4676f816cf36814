#include "core/block_code_check.hpp"

#include <pybind11/embed.h>

#include "core/embedded_python.hpp"

namespace pyb = pybind11;

namespace orvs {

namespace {

std::string refusal(std::string_view reason, bool lang_en) {
    return std::string(lang_en ? "Code error: " : "Ошибка в коде: ") + std::string(reason);
}

}  // namespace

std::optional<std::string> check_block_user_code(std::string_view code, bool lang_en) {
    // A check that comes while the interpreter still starts waits for it.
    if (!EmbeddedPython::wait_until_started()) {
        return refusal(lang_en ? "the code check is not available" : "проверка кода недоступна",
                       lang_en);
    }
    pyb::gil_scoped_acquire gil;
    try {
        const pyb::module_ wrapper = pyb::module_::import("orvs_app.core.block_user_code");
        const pyb::str source(code.data(), code.size());
        const pyb::object error = wrapper.attr("compile_block_user_code")(source);
        if (error.is_none()) return std::nullopt;
        return wrapper.attr("format_block_user_code_error")(source, error, lang_en)
            .cast<std::string>();
    } catch (const pyb::error_already_set& e) {
        return refusal(e.what(), lang_en);
    } catch (const std::exception& e) {
        return refusal(e.what(), lang_en);
    }
}

}  // namespace orvs
