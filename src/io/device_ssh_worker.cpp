/*
 * Runs one device job over SSH in a fixed sequence and turns whatever exception it throws into one
 * failure report. Trace steps gather in pre_trace_ until run() has a connection, then go to the
 * connection, and are copied back if connect() or work() throws. The type of the exception decides
 * the failure's text and kind, whether a host key is offered and whether anything is logged;
 * `failed` is emitted last. A worker object serves a single run.
 */
#include "io/device_ssh_worker.hpp"

#include <algorithm>

#include "core/diagnostics.hpp"
#include "core/ui_log_i18n.hpp"
#include "models/pytext.hpp"
#include "models/qt_text.hpp"

namespace orvs {

Language device_worker_language(const QString& code) {
    return py::lower(py::strip(to_std_string(code))) == "en" ? Language::EN : Language::RU;
}

std::string shell_quote(std::string_view argument) {
    // all_of() is true for an empty range, so emptiness is tested apart: an empty argument must
    // become '' or the shell would drop it.
    const bool bare =
        !argument.empty() && std::all_of(argument.begin(), argument.end(), [](char c) {
            // The ranges are spelt out so that bytes outside ASCII, such as those of Cyrillic text
            // in UTF-8, match none of them and force the quotes.
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                   std::string_view("@%+=:,./-_").find(c) != std::string_view::npos;
        });
    return bare ? std::string(argument) : shell_single_quote(argument);
}

std::string shell_single_quote(std::string_view text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            // Closes the quoted part, adds the quote mark inside double quotes and opens a new
            // part: it's becomes 'it'"'"'s'.
            out += "'\"'\"'";
        } else {
            out += c;
        }
    }
    out += "'";
    return out;
}

std::string ssh_error_kind_text(SshErrorKind kind, Language language) {
    struct Row {
        SshErrorKind kind;
        const char* ru;
        const char* en;
    };
    using K = SshErrorKind;
    static const Row rows[] = {
        {K::HostRejected, "адрес устройства не принят", "the device address is refused"},
        {K::ConnectionError, "нет соединения с устройством", "no connection to the device"},
        {K::Timeout, "устройство не ответило вовремя", "the device did not answer in time"},
        {K::LoginRejected, "вход не принят", "the login was refused"},
        {K::HostKeyUnknown, "ключ устройства ещё неизвестен", "the device's key is not known yet"},
        {K::HostKeyChanged, "ключ устройства изменился", "the device's key has changed"},
        {K::HostKeyRevoked, "ключ устройства отозван", "the device's key is revoked"},
        {K::ConnectionLost, "связь с устройством потеряна",
         "the connection to the device was lost"},
        {K::CommandError, "команда на устройстве не выполнена", "a command on the device failed"},
        {K::SftpError, "передача файла не удалась", "a file transfer failed"},
    };
    for (const Row& row : rows) {
        if (row.kind == kind) return language == Language::EN ? row.en : row.ru;
    }
    // A kind without a row above is shown by its internal name instead of failing.
    return ssh_error_kind_name(kind);
}

DeviceSshWorker::DeviceSshWorker(const QString& host, int port, const QString& login,
                                 const QString& password, const QString& language, QObject* parent)
    : QObject(parent),
      target_{py::strip(to_std_string(host)), port, to_std_string(login), to_std_string(password)},
      language_(device_worker_language(language)) {
    // The signal with this type crosses threads through a queued connection, which needs the type
    // registered at run time; the static does it once per process.
    static const int registered = qRegisterMetaType<orvs::HostKeyOffer>();
    (void)registered;
}

DeviceSshWorker::~DeviceSshWorker() {
    std::fill(target_.password.begin(), target_.password.end(), '\0');
}

std::optional<std::string> DeviceSshWorker::failure_line(const DeviceSshFailure& failure) const {
    return failure.shown();
}

std::string DeviceSshWorker::library_missing_text() const {
    return ui_log_i18n::log_text(language_, "log_ssh_install_ssh_library");
}

void DeviceSshWorker::log(const std::string& text) { emit log_message(to_qstring(text)); }

void DeviceSshWorker::trace_step(std::string line) {
    if (connection_ != nullptr) {
        connection_->add_trace(std::move(line));
    } else {
        pre_trace_.push_back(std::move(line));
    }
}

void DeviceSshWorker::run() {
    // A second call returns without any signal, so a caller must not wait for one.
    if (ran_) return;
    ran_ = true;
    DeviceSshFailure failure;
    std::optional<SshErrorKind> kind;
    std::optional<HostKeyOffer> unknown_key;
    bool quiet = false;
    try {
        prepare();
        if (!ssh_library_available()) {
            // This return skips the reporting below: the user gets the text through `failed`, with
            // no log line and no trace.
            emit failed(to_qstring(library_missing_text()));
            return;
        }
        SshConnection ssh(target_);
        // The early steps go in before connect() adds its own, which keeps the trace in the order
        // things happened.
        for (std::string& line : pre_trace_) ssh.add_trace(std::move(line));
        pre_trace_.clear();
        // Points at a local object, so both ways out of the inner block must clear it before `ssh`
        // is destroyed.
        connection_ = &ssh;
        try {
            ssh.connect();
            work(ssh);
        } catch (...) {
            // The trace is the connection's; keep it before the connection goes.
            failure.trace = ssh.trace();
            connection_ = nullptr;
            throw;
        }
        connection_ = nullptr;
        ssh.close();
        emit_result();
        return;
    } catch (const QuietFailure& error) {
        // QuietFailure is a std::runtime_error, so its handler must stand before the one for
        // std::exception, or the failure would be logged after all.
        quiet = true;
        failure.text = error.what();
    } catch (const SshHostKeyUnknownError& error) {
        // Copied out because the exception object is gone by the time the signal is emitted.
        unknown_key = error.offer();
        kind = error.kind();
        failure.text = error.what();
    } catch (const SshError& error) {
        kind = error.kind();
        failure.text = error.what();
    } catch (const BilingualError& error) {
        failure.text = error.message(language_);
    } catch (const std::exception& error) {
        failure.text = error.what();
    } catch (...) {
        failure.text = "unknown error";
    }
    connection_ = nullptr;
    if (kind) failure.kind = ssh_error_kind_text(*kind, language_);
    failure.kind_name = kind ? ssh_error_kind_name(*kind) : "Error";
    // Still empty when prepare() threw, since no connection existed; the steps gathered so far are
    // then the trace.
    if (failure.trace.empty()) failure.trace = std::move(pre_trace_);
    if (unknown_key) emit host_key_unknown(*unknown_key);
    if (!quiet) {
        // Without a line the diagnostics log gets nothing either, yet `failed` is still emitted.
        if (const std::optional<std::string> line = failure_line(failure)) {
            std::string diagnostics =
                "device worker failed: " + failure.kind_name + ": " + failure.text;
            for (const std::string& step : failure.trace) diagnostics += "\n  " + step;
            append_log_line(diagnostics, DiagnosticsLevel::Warning);
            log(*line);
            for (const std::string& step : failure.trace) log("  " + step);
        }
    }
    emit failed(to_qstring(failure.text));
}

}  // namespace orvs
