#pragma once

// The runtime log catalogue (keys "rt_"), in C++. Its tables are generated at build time from
// the engine package's orvs_app/core/runtime_log_i18n.py, the one home of their texts.

#include <string>
#include <string_view>

#include "core/log_catalogue.hpp"

namespace orvs::runtime_log_i18n {

extern const LogTable LOG_RU;
extern const LogTable LOG_EN;

const LogCatalogue& catalogue();

std::string log_text(Language language, std::string_view key, const LogValues& values = {});

// In English, the English form of a Russian runtime line; otherwise the message unchanged.
std::string translate_runtime_log(Language language, std::string_view message);

}  // namespace orvs::runtime_log_i18n
