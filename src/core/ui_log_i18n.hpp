#pragma once

// The interface log catalogue (keys "log_"): lines of the window, the canvas, the runtime host
// and the device workers, in Russian and English.

#include <string>
#include <string_view>

#include "core/log_catalogue.hpp"

namespace orvs::ui_log_i18n {

extern const LogTable LOG_RU;
extern const LogTable LOG_EN;

const LogCatalogue& catalogue();

std::string log_text(Language language, std::string_view key, const LogValues& values = {});

// In English, the English form of an interface line that arrived rendered in Russian; otherwise
// the message unchanged. Captured values stay as they came.
std::string translate_ui_log(Language language, std::string_view message);

}  // namespace orvs::ui_log_i18n

namespace orvs {

// What the window shows of a log line: the interface catalogue's translation, then the runtime
// catalogue's, both under the current interface language.
std::string translate_log_line(Language language, std::string_view message);

}  // namespace orvs
