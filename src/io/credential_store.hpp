#pragma once

// The per-user store of secrets that the device rows' SSH passwords live in, one entry per key.
// Calls wait for the store's answer up to a deadline and never longer; a store that failed or
// ran past a deadline once is not asked again in this run.

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>
#include <memory>

namespace orvs {

// The entry of the default SSH password offered for new device rows.
inline constexpr const char* DEFAULT_SSH_PASSWORD_KEY = "default_ssh_password";
// The service name the entries are filed under.
inline constexpr const char* CREDENTIAL_SERVICE = "ORVS";
inline constexpr int CREDENTIAL_DEADLINE_MS = 3000;

struct CredentialReadResult {
    QHash<QString, QString> found;
    // Keys the store answered without an entry.
    QSet<QString> missing;
    // The first failure; every key neither found nor missing failed or did not arrive in time.
    QString error;
};

class CredentialStore {
public:
    virtual ~CredentialStore() = default;

    // False once a call has failed; the error says why.
    bool usable() const { return error_.isEmpty(); }
    const QString& error() const { return error_; }

    // All keys within one wait.
    CredentialReadResult read(const QStringList& keys);
    // True when the store took the secret.
    bool write(const QString& key, const QString& secret);
    // True when the entry is gone (also when there was none).
    bool remove(const QString& key);

protected:
    virtual CredentialReadResult do_read(const QStringList& keys) = 0;
    // Empty text on success, else the store's message.
    virtual QString do_write(const QString& key, const QString& secret) = 0;
    virtual QString do_remove(const QString& key) = 0;

private:
    bool fail(const QString& error);

    QString error_;
};

// Entries in memory, for tests; `set_failure` makes every later call fail with that message.
class MemoryCredentialStore : public CredentialStore {
public:
    QHash<QString, QString>& entries() { return entries_; }
    void set_failure(const QString& message) { failure_ = message; }

protected:
    CredentialReadResult do_read(const QStringList& keys) override;
    QString do_write(const QString& key, const QString& secret) override;
    QString do_remove(const QString& key) override;

private:
    QHash<QString, QString> entries_;
    QString failure_;
};

// The desktop's credential store (the Secret Service on Linux) through QtKeychain; the
// insecure fallback into a settings file stays off. The jobs run in one thread of the process,
// so a store that does not answer never holds the caller past the deadline.
class KeychainCredentialStore : public CredentialStore {
public:
    explicit KeychainCredentialStore(
        const QString& service = QString::fromLatin1(CREDENTIAL_SERVICE),
        int deadline_ms = CREDENTIAL_DEADLINE_MS);

protected:
    CredentialReadResult do_read(const QStringList& keys) override;
    QString do_write(const QString& key, const QString& secret) override;
    QString do_remove(const QString& key) override;

private:
    QString service_;
    int deadline_ms_;
};

}  // namespace orvs
