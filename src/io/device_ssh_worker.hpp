#pragma once

// The base of every device worker over SSH. A worker is built in the interface thread, moved to
// a QThread of its own and run once through run():
//
//   1. prepare(): work before any connection (checks, generation); may log and fail.
//   2. one SshConnection to host:port as login with the password, host key checked first;
//   3. work(ssh): the job on that connection, in this thread only;
//   4. emit_result(): the worker's one result signal (finished, snapshot_ready, …).
//
// run() ends with exactly one result signal or one `failed`. On failure the worker logs
// failure_line() (by default DeviceSshFailure::shown: what went wrong in words and the error's
// text) and then the
// trace, one log_message per line, each indented by two blanks: the steps done so far and the
// failing step with its command and the SSH or SFTP detail. The diagnostics log gets the same
// with the error's kind by its name. A host key the known-hosts file does not hold
// emits host_key_unknown(offer) before that: the window asks the user, accepts the offer into
// KnownHostsStore and starts the same request again. The password is never in a signal, a log
// line, an error text or the trace.

#include <QMetaType>
#include <QObject>
#include <QString>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "io/ssh_client.hpp"
#include "models/language.hpp"

Q_DECLARE_METATYPE(orvs::HostKeyOffer)

namespace orvs {

// The worker's language: "en", ignoring case and surrounding blanks, is English, anything else
// Russian.
Language device_worker_language(const QString& code);

// An argument for the POSIX shell: bare when it is made only of ASCII letters, digits and
// @ % + = : , . / - _ (and not empty), else in single quotes with an inner single quote written
// as '"'"'.
std::string shell_quote(std::string_view argument);

// Always in single quotes, an inner single quote written as '"'"' ("sudo sh -c " + this).
std::string shell_single_quote(std::string_view text);

// A failure that ends the run with its text and logs nothing (a deployment's validation report).
class QuietFailure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What went wrong, as a user reads it, in `language`: "the device did not answer in time" for
// a time-out, and so on; the kind's internal name stays in the diagnostics log.
std::string ssh_error_kind_text(SshErrorKind kind, Language language);

// A failure as the worker logs it.
struct DeviceSshFailure {
    std::string kind;       // ssh_error_kind_text of an SSH failure; empty for any other
    std::string kind_name;  // "SshTimeout", … ; "Error" for a failure that is no SSH error
    std::string text;
    std::vector<std::string> trace;

    // The kind in words, ": " and the text; the text alone without a kind.
    std::string shown() const { return kind.empty() ? text : kind + ": " + text; }
};

class DeviceSshWorker : public QObject {
    Q_OBJECT

public:
    // The host is trimmed; the password stays in this object and goes only to the login.
    DeviceSshWorker(const QString& host, int port, const QString& login, const QString& password,
                    const QString& language = QStringLiteral("ru"), QObject* parent = nullptr);
    ~DeviceSshWorker() override;

    const std::string& host() const { return target_.host; }
    int port() const { return target_.port; }
    const std::string& login() const { return target_.login; }
    Language language() const { return language_; }
    // The language of the worker's texts, before run(): the window's interface language.
    void set_language(const QString& code) { language_ = device_worker_language(code); }

public slots:
    void run();

signals:
    void log_message(const QString& text);
    void host_key_unknown(const orvs::HostKeyOffer& offer);
    void failed(const QString& text);

protected:
    virtual void prepare() {}
    virtual void work(SshConnection& ssh) = 0;
    virtual void emit_result() = 0;

    // The line logged before `failed`; none logs nothing (and no trace either).
    virtual std::optional<std::string> failure_line(const DeviceSshFailure& failure) const;
    // The failure text when the SSH library cannot be set up; by default the catalogue's
    // log_ssh_install_ssh_library in the worker's language.
    virtual std::string library_missing_text() const;

    void log(const std::string& text);
    // A step of the trace: before the connection exists, and for steps of the worker's own.
    void trace_step(std::string line);

private:
    SshTarget target_;
    Language language_;
    std::vector<std::string> pre_trace_;
    SshConnection* connection_ = nullptr;
    bool ran_ = false;
};

}  // namespace orvs
