/*
 * Turns exceptions into values: an empty optional for success, a message for failure, so that
 * callers need no try block of their own. failure_text picks the message for a given language, and
 * run_logged sends the message to the log.
 */
#include "core/error_boundary.hpp"

#include <exception>

#include "core/diagnostics.hpp"
#include "models/project.hpp"

namespace orvs {

std::optional<std::string> catch_failure(const std::function<void()>& work,
                                         std::string_view unknown_error) {
    try {
        work();
        return std::nullopt;
    } catch (const std::exception& error) {
        return std::string(error.what());
    } catch (...) {
        return std::string(unknown_error);
    }
}

std::optional<std::string> catch_failure(const std::function<void()>& work,
                                         std::string_view unknown_error, Language language) {
    try {
        work();
        return std::nullopt;
    } catch (const std::exception& error) {
        return failure_text(error, language);
    } catch (...) {
        return std::string(unknown_error);
    }
}

// The pointer casts give null for other types instead of throwing, so an ordinary exception falls
// through to what().
std::string failure_text(const std::exception& error, Language language) {
    if (const auto* bilingual = dynamic_cast<const BilingualError*>(&error))
        return bilingual->message(language);
    if (const auto* model = dynamic_cast<const ModelError*>(&error))
        return model->message(language);
    return error.what();
}

bool run_logged(std::string_view where, const std::function<void()>& work) {
    const std::optional<std::string> failure = catch_failure(work, "unknown error");
    // Tests whether a message is present, not its text: an exception with an empty what() still
    // counts as a failure.
    if (failure) {
        write_diagnostics_line(DiagnosticsLevel::Error, std::string(where) + ": " + *failure);
    }
    return !failure;
}

}  // namespace orvs
