/*
 * Reads, writes and removes secrets behind a base class that remembers its first failure. The
 * public calls check usable(), hand the work to the do_ methods of the derived class and record an
 * error through fail(), after which later calls return without asking the store. The keychain
 * variant posts one job per key to a shared thread and waits on a Batch until all have answered or
 * the deadline passes.
 */
#include "io/credential_store.hpp"

#include <qt6keychain/keychain.h>

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace orvs {

// An unusable store fills neither found nor missing, so callers must look at the error before they
// take an absent key for one without an entry.
CredentialReadResult CredentialStore::read(const QStringList& keys) {
    if (!usable()) {
        CredentialReadResult result;
        result.error = error_;
        return result;
    }
    CredentialReadResult result = do_read(keys);
    // The keys answered before the failure are still handed back together with the error.
    if (!result.error.isEmpty()) fail(result.error);
    return result;
}

bool CredentialStore::write(const QString& key, const QString& secret) {
    return usable() && !fail(do_write(key, secret));
}

bool CredentialStore::remove(const QString& key) { return usable() && !fail(do_remove(key)); }

// Returns true for a failure, which is why write and remove negate it. The first message is kept.
bool CredentialStore::fail(const QString& error) {
    if (error.isEmpty()) return false;
    if (error_.isEmpty()) error_ = error;
    return true;
}

// The failure text is copied into the base class by the failing call, so clearing it afterwards
// with an empty message does not make the store usable again.
CredentialReadResult MemoryCredentialStore::do_read(const QStringList& keys) {
    CredentialReadResult result;
    if (!failure_.isEmpty()) {
        result.error = failure_;
        return result;
    }
    for (const QString& key : keys) {
        const auto found = entries_.constFind(key);
        if (found == entries_.constEnd()) {
            result.missing.insert(key);
        } else {
            result.found.insert(key, found.value());
        }
    }
    return result;
}

// The failure text doubles as the result: empty means the entry was stored.
QString MemoryCredentialStore::do_write(const QString& key, const QString& secret) {
    if (failure_.isEmpty()) entries_.insert(key, secret);
    return failure_;
}

QString MemoryCredentialStore::do_remove(const QString& key) {
    if (failure_.isEmpty()) entries_.remove(key);
    return failure_;
}

namespace {

// The one thread of the process that runs keychain jobs; stopped when the application ends.
class KeychainThread {
public:
    // Starts the thread on first use; the mutex makes callers that arrive together share one
    // thread. Functors posted to the returned object run in that thread.
    static QObject* context() {
        KeychainThread& host = instance();
        std::lock_guard lock(host.mutex_);
        if (host.thread_ == nullptr) {
            host.thread_ = new QThread;
            host.thread_->setObjectName(QStringLiteral("orvs-keychain"));
            host.context_ = new QObject;
            host.context_->moveToThread(host.thread_);
            // Qt still handles deferred deletions after finished is emitted, so the context object
            // is destroyed in the thread it belongs to.
            QObject::connect(host.thread_, &QThread::finished, host.context_,
                             &QObject::deleteLater);
            host.thread_->start();
            qAddPostRoutine(&KeychainThread::stop);
        }
        return host.context_;
    }

private:
    static KeychainThread& instance() {
        static KeychainThread host;
        return host;
    }

    static void stop() {
        KeychainThread& host = instance();
        // Held through the wait below, so a call to context() at that moment can block for up to
        // two seconds.
        std::lock_guard lock(host.mutex_);
        if (host.thread_ == nullptr) return;
        host.thread_->quit();
        // Jobs are asynchronous, so the loop ends at once; a thread that still runs is left to
        // the process's end rather than destroyed while running.
        if (host.thread_->wait(2000)) delete host.thread_;
        // Cleared even when the thread did not end, so that context() does not hand out an object
        // of a thread told to quit.
        host.thread_ = nullptr;
        host.context_ = nullptr;
    }

    std::mutex mutex_;
    QThread* thread_ = nullptr;
    QObject* context_ = nullptr;
};

// Shared by the waiting caller and the job handlers. The handlers hold it by shared_ptr, so an
// answer after the deadline still has a place to go. The mutex guards remaining and result.
struct Batch {
    std::mutex mutex;
    std::condition_variable done;
    int remaining = 0;
    CredentialReadResult result;
};

enum class JobKind { READ, WRITE, REMOVE };

CredentialReadResult run_jobs(const QString& service, JobKind kind, const QStringList& keys,
                              const QString& secret, int deadline_ms) {
    if (keys.isEmpty()) return {};
    auto batch = std::make_shared<Batch>();
    batch->remaining = static_cast<int>(keys.size());
    QObject* context = KeychainThread::context();
    // The jobs are made in the keychain thread because they answer through its event loop.
    // Everything is captured by value, since the caller may have given up before this runs.
    QMetaObject::invokeMethod(
        context,
        [batch, service, kind, keys, secret] {
            for (const QString& key : keys) {
                QKeychain::Job* job = nullptr;
                if (kind == JobKind::READ) {
                    job = new QKeychain::ReadPasswordJob(service);
                } else if (kind == JobKind::WRITE) {
                    auto* write = new QKeychain::WritePasswordJob(service);
                    write->setTextData(secret);
                    job = write;
                } else {
                    job = new QKeychain::DeletePasswordJob(service);
                }
                job->setAutoDelete(true);
                job->setInsecureFallback(false);
                job->setKey(key);
                // Connected before start(), so no answer can be missed. The job deletes itself
                // after finished, so the handler may still read from it.
                QObject::connect(
                    job, &QKeychain::Job::finished, [batch, key, kind](QKeychain::Job* done) {
                        std::lock_guard lock(batch->mutex);
                        if (done->error() == QKeychain::NoError) {
                            if (kind == JobKind::READ) {
                                batch->result.found.insert(
                                    key,
                                    static_cast<QKeychain::ReadPasswordJob*>(done)->textData());
                            }
                        } else if (done->error() == QKeychain::EntryNotFound) {
                            // Not an error: removing an entry that does not exist therefore
                            // succeeds.
                            batch->result.missing.insert(key);
                        } else if (batch->result.error.isEmpty()) {
                            batch->result.error = done->errorString();
                            // An empty error means success to the callers, so a failure without a
                            // message gets one made from its code.
                            if (batch->result.error.isEmpty()) {
                                batch->result.error = QStringLiteral("credential store error %1")
                                                          .arg(static_cast<int>(done->error()));
                            }
                        }
                        // Every outcome counts down, failures too; otherwise the caller would sit
                        // out the whole deadline.
                        if (--batch->remaining == 0) batch->done.notify_all();
                    });
                job->start();
            }
        },
        Qt::QueuedConnection);
    std::unique_lock lock(batch->mutex);
    // The predicate is checked before sleeping, so jobs that have already finished cause no wait.
    // An error reported by a job is kept in preference to the timeout text. With two of three keys
    // answered at the deadline, the result holds those two and the timeout error.
    if (!batch->done.wait_for(lock, std::chrono::milliseconds(deadline_ms),
                              [&] { return batch->remaining == 0; }) &&
        batch->result.error.isEmpty()) {
        batch->result.error =
            QStringLiteral("the credential store did not answer within %1 ms").arg(deadline_ms);
    }
    // The copy is made while the lock is still held, so a late handler cannot change it halfway.
    return batch->result;
}

}  // namespace

KeychainCredentialStore::KeychainCredentialStore(const QString& service, int deadline_ms)
    : service_(service), deadline_ms_(deadline_ms) {}

CredentialReadResult KeychainCredentialStore::do_read(const QStringList& keys) {
    return run_jobs(service_, JobKind::READ, keys, QString(), deadline_ms_);
}

QString KeychainCredentialStore::do_write(const QString& key, const QString& secret) {
    return run_jobs(service_, JobKind::WRITE, {key}, secret, deadline_ms_).error;
}

QString KeychainCredentialStore::do_remove(const QString& key) {
    return run_jobs(service_, JobKind::REMOVE, {key}, QString(), deadline_ms_).error;
}

}  // namespace orvs
