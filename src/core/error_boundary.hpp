#pragma once

// Code called from Qt (worker slots, window slots) runs the libraries through these, so that an
// exception never crosses a Qt slot: a failure becomes the caller's failure signal or a line of
// the diagnostics log, with the error's message.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "models/language.hpp"

namespace orvs {

// Runs `work`. Nothing when it returns; otherwise the message of what it threw, `unknown_error`
// for anything that is no std::exception.
std::optional<std::string> catch_failure(const std::function<void()>& work,
                                         std::string_view unknown_error);
// The same for a text the window shows: a BilingualError gives its text in `language`.
std::optional<std::string> catch_failure(const std::function<void()>& work,
                                         std::string_view unknown_error, Language language);

// What an error says in `language`: a BilingualError's or a ModelError's text in it, else what().
std::string failure_text(const std::exception& error, Language language);

// Runs `work` for a caller without a failure signal: a failure becomes an error line of the
// diagnostics log, "<where>: <message>". Returns whether `work` returned.
bool run_logged(std::string_view where, const std::function<void()>& work);

}  // namespace orvs
