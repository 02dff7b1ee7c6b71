/*
 * Finds, downloads, verifies and installs a newer release on a worker thread. The public methods
 * only queue work there, so the callbacks run on that thread and must not block it for long. A
 * check stores the manifest's offer; a download needs that offer, repeats the check, streams the
 * package to a temporary file and stages it once its signature verifies; an install accepts only a
 * staged package. An empty error string means success. The caller takes the busy flag with claim()
 * before a download or install, and it is cleared just before the final callback. After shutdown,
 * callbacks may never come.
 */
#include "services/updater.h"

#include "services/minisign.h"

#include <QCoreApplication>
#include <QDir>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTemporaryFile>
#include <QThread>
#include <QUrl>

#include <cstdint>
#include <cstdio>

namespace kelvra {
namespace {

constexpr qint64 kManifestLimit = 1 << 20;        // 1 MiB
constexpr qint64 kPackageLimit = qint64(1) << 30; // 1 GiB
constexpr qint64 kProgressStep = 64 * 1024;       // progress events at most every 64 KiB
constexpr int kTransferTimeoutMs = 30000;         // no byte for this long ends a transfer

// Redirects are followed unless they lead from https to http, so a request begun over https cannot
// drop to plain http on the way.
QNetworkRequest requestFor(const std::string& url) {
    QNetworkRequest request(QUrl(QString::fromStdString(url)));
    request.setTransferTimeout(kTransferTimeoutMs);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    request.setRawHeader("User-Agent", "Kelvra Zav updater");
    return request;
}

// Without an HTTP answer the attribute is an invalid QVariant and toInt() gives 0, which
// describe() takes to mean a network failure.
int statusOf(QNetworkReply* reply) { return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(); }

// A 404 is reported by its number. With 0, 200 or 204 the status explains nothing, for example
// when the connection breaks midway through a 200 answer, so Qt's error text is used.
std::string describe(QNetworkReply* reply) {
    const int status = statusOf(reply);
    if (status != 0 && status != 200 && status != 204) return "сервер обновлений ответил " + std::to_string(status);
    return "сеть: " + reply->errorString().toStdString();
}

} // namespace

// Disabled updates win over the kind of installation: a bundle with updates disabled still answers
// "off".
std::string updaterMode(const UpdaterSettings& settings) {
    if (!settings.enabled()) return "off";
    switch (settings.install.kind) {
    case InstallKind::Bundle: return "bundle";
    case InstallKind::System: return "system";
    case InstallKind::Manual: return "manual";
    }
    return "manual";
}

// The settings are written before the thread starts and only read afterwards, so they need no
// lock. The two atomics are the state that both sides change or read while the thread runs.
struct Updater::Impl {
    UpdaterSettings settings;
    QThread thread;
    std::unique_ptr<QObject> context; // lives on `thread`; parent of the network manager and replies
    QNetworkAccessManager* network = nullptr;
    // Set by claim() and cleared by the release wrappers of download(), install() and
    // downloadAndInstall(); check() leaves it alone.
    std::atomic<bool> busy{false};
    std::atomic<bool> stopped{false};

    // Only touched on the updater thread.
    std::optional<UpdateOffer> offer;
    // Holds a package only after its signature was verified. Destroying a QTemporaryFile deletes
    // its file, so reset() also removes the package from disk.
    std::unique_ptr<QTemporaryFile> staged;
    std::string stagedVersion;

    // Tasks run one after another in the order queued. After shutdown a task is dropped silently,
    // and with it the callback it carries.
    void post(std::function<void()> task) {
        if (stopped) return;
        QMetaObject::invokeMethod(context.get(), std::move(task), Qt::QueuedConnection);
    }

    // Created on first use because the manager must belong to the thread it is used on, and a
    // QObject's parent must live on that same thread.
    QNetworkAccessManager& net() {
        if (network == nullptr) network = new QNetworkAccessManager(context.get());
        return *network;
    }

    void runCheck(CheckDone done);
    void runDownload(std::string version, Progress progress, Done done);
    void runTransfer(std::string version, Progress progress, Done done);
    void runInstall(Done done);
};

// The context has no parent, as moveToThread() requires, and is moved before the thread starts, so
// tasks queued to it run on the updater thread.
Updater::Updater(UpdaterSettings settings) : impl_(std::make_unique<Impl>()) {
    impl_->settings = std::move(settings);
    impl_->thread.setObjectName("updater");
    impl_->context = std::make_unique<QObject>();
    impl_->context->moveToThread(&impl_->thread);
    impl_->thread.start();
}

Updater::~Updater() { shutdown(); }

// Call it from another thread than the updater's: the blocking call below waits for that thread
// and would deadlock if made from a callback. The exchange lets only the first call do the work,
// so the destructor may follow an explicit shutdown.
void Updater::shutdown() {
    if (impl_->stopped.exchange(true)) return;
    if (impl_->thread.isRunning()) {
        // Replies, the network manager and a staged package go away on their own thread.
        QMetaObject::invokeMethod(
            impl_->context.get(),
            [impl = impl_.get()] {
                impl->staged.reset();
                for (QObject* child : impl->context->children()) delete child;
                impl->network = nullptr;
            },
            Qt::BlockingQueuedConnection);
        impl_->thread.quit();
        impl_->thread.wait();
    }
    // Destroyed only after wait() has returned, when no task can still be running on it.
    impl_->context.reset();
}

// Of several simultaneous callers just one turns the flag from false to true and gets true. The
// download and install methods do not claim by themselves, so the caller does it first.
bool Updater::claim() {
    bool expected = false;
    return impl_->busy.compare_exchange_strong(expected, true);
}

const UpdaterSettings& Updater::settings() const { return impl_->settings; }

// For a bundle, tidyVersions() deletes every ".download-" and ".partial" entry, including a
// package this process has staged, so this belongs before a download. Failures are only logged.
void Updater::tidy() {
    impl_->post([impl = impl_.get()] {
        try {
            for (const auto& path : tidyVersions(impl->settings.install))
                std::fprintf(stderr, "обновление: убрано %s\n", path.c_str());
        } catch (const std::exception& e) {
            std::fprintf(stderr, "обновление: старые версии не убраны: %s\n", e.what());
        }
    });
}

void Updater::check(CheckDone done) {
    impl_->post([impl = impl_.get(), done = std::move(done)]() mutable { impl->runCheck(std::move(done)); });
}

void Updater::download(std::string version, Progress progress, Done done) {
    // The flag is cleared before the callback, so the callback may itself claim and start the next
    // step.
    auto release = [impl = impl_.get(), done = std::move(done)](std::string error) {
        impl->busy = false;
        done(std::move(error));
    };
    impl_->post([impl = impl_.get(), version = std::move(version), progress = std::move(progress),
                 release = std::move(release)]() mutable {
        impl->runDownload(std::move(version), std::move(progress), std::move(release));
    });
}

void Updater::install(Done done) {
    auto release = [impl = impl_.get(), done = std::move(done)](std::string error) {
        impl->busy = false;
        done(std::move(error));
    };
    impl_->post([impl = impl_.get(), release = std::move(release)]() mutable { impl->runInstall(std::move(release)); });
}

void Updater::downloadAndInstall(std::string version, Progress progress, Done done) {
    // The release wrapper is copied into several closures; the shared pointer makes all copies
    // call the same callback object.
    auto shared = std::make_shared<Done>(std::move(done));
    auto release = [impl = impl_.get(), shared](std::string error) {
        impl->busy = false;
        (*shared)(std::move(error));
    };
    impl_->post([impl = impl_.get(), version = std::move(version), progress = std::move(progress),
                 release = std::move(release)]() mutable {
        // A failed download releases at once. A successful one goes on to the install with busy
        // still set, so no other claim can succeed between the two steps.
        impl->runDownload(std::move(version), std::move(progress), [impl, release](std::string error) {
            if (!error.empty()) {
                release(std::move(error));
                return;
            }
            impl->runInstall(release);
        });
    });
}

// Three outcomes: an error text, no update (both values empty), or a found update. An error leaves
// an earlier offer in place, while "no update" clears it.
void Updater::Impl::runCheck(CheckDone done) {
    if (!settings.enabled()) {
        done(std::nullopt, "обновления в этой сборке выключены");
        return;
    }
    if (!isAllowedUpdateUrl(settings.endpoint, settings.allowInsecureHttp)) {
        done(std::nullopt, "адрес сервера обновлений не https");
        return;
    }
    QNetworkRequest request = requestFor(settings.endpoint);
    request.setRawHeader("Accept", "application/json");
    QNetworkReply* reply = net().get(request);
    auto body = std::make_shared<QByteArray>();
    auto tooLarge = std::make_shared<bool>(false);
    QObject::connect(reply, &QNetworkReply::readyRead, context.get(), [reply, body, tooLarge] {
        body->append(reply->readAll());
        // The flag is set before abort(), since aborting also finishes the reply and the finished
        // handler must report the size rather than a cancelled transfer.
        if (body->size() > kManifestLimit) {
            *tooLarge = true;
            reply->abort();
        }
    });
    QObject::connect(
        reply, &QNetworkReply::finished, context.get(), [this, reply, body, tooLarge, done = std::move(done)] {
            // The reply is still emitting its signal here, so it may only be deleted later from
            // the event loop.
            reply->deleteLater();
            if (stopped) return;
            if (*tooLarge) return done(std::nullopt, "ответ сервера обновлений слишком велик");
            const int status = statusOf(reply);
            if (reply->error() != QNetworkReply::NoError || (status != 200 && status != 204))
                return done(std::nullopt, describe(reply));
            if (status == 204) {
                offer.reset();
                return done(std::nullopt, {});
            }
            body->append(reply->readAll());
            UpdateOffer found;
            try {
                found = parseManifest(std::string_view(body->constData(), std::size_t(body->size())),
                                      {settings.platformKey, settings.allowInsecureHttp});
            } catch (const ManifestError& e) {
                return done(std::nullopt, std::string("манифест обновления: ") + e.what());
            }
            const auto current = SemVer::parse(settings.currentVersion);
            // Running 1.4.0, a manifest with 1.4.0 or 1.3.9 counts as no update, so downgrades are
            // not offered. A current version that does not parse ends the same way.
            if (!current || !(found.version > *current)) {
                offer.reset();
                return done(std::nullopt, {});
            }
            // Built before the move below, which empties the strings of found.
            FoundUpdate update{found.version.toString(), settings.currentVersion, found.pubDate, found.notes};
            offer = std::move(found);
            done(std::move(update), {});
        });
}

// The manifest is read again first: a release published again since the check (a package signed
// anew, say) is the one downloaded, and a withdrawn one is not.
void Updater::Impl::runDownload(std::string version, Progress progress, Done done) {
    if (settings.install.kind == InstallKind::System) {
        done("эта копия обновляется менеджером пакетов системы");
        return;
    }
    // Needs an earlier check that found exactly this version; otherwise it fails without touching
    // the network.
    if (!offer || offer->version.toString() != version) {
        done("нет найденного обновления версии " + version);
        return;
    }
    // The result is ignored because runCheck() has already stored it in offer, which runTransfer()
    // compares again. If 1.5.0 was asked for and the server now lists 1.5.1, the transfer is
    // refused.
    runCheck([this, version = std::move(version), progress = std::move(progress),
              done = std::move(done)](std::optional<FoundUpdate>, std::string error) mutable {
        if (!error.empty()) return done(std::move(error));
        runTransfer(std::move(version), std::move(progress), std::move(done));
    });
}

void Updater::Impl::runTransfer(std::string version, Progress progress, Done done) {
    if (!offer || offer->version.toString() != version) {
        done("нет найденного обновления версии " + version);
        return;
    }
    // The previous package goes first, so after a failed download install() finds nothing rather
    // than an older file.
    staged.reset();
    stagedVersion.clear();
    // A bundle's package waits beside its versions (removed at the next start if left behind).
    const QString pattern = settings.install.kind == InstallKind::Bundle
                                ? QString::fromStdString((settings.install.versions() / ".download-XXXXXX").string())
                                : QDir::tempPath() + "/kelvra-zav-update-XXXXXX";
    auto file = std::make_unique<QTemporaryFile>(pattern);
    if (!file->open()) {
        done("нельзя записать пакет: " + file->errorString().toStdString());
        return;
    }

    // Shared by both reply handlers and the owner of the file until it is verified. A non-empty
    // failure means a handler aborted the transfer itself, and it takes precedence over the
    // network error that follows.
    struct Transfer {
        std::unique_ptr<QTemporaryFile> file;
        bool started = false;
        qint64 received = 0;
        qint64 pending = 0;
        std::string failure;
    };
    auto transfer = std::make_shared<Transfer>();
    transfer->file = std::move(file);

    QNetworkRequest request = requestFor(offer->url);
    request.setRawHeader("Accept-Encoding", "identity"); // the length the server reports is the file's
    QNetworkReply* reply = net().get(request);

    // Called from both handlers: a small body may arrive only with the finish, and Started must
    // still precede Finished. The length is null when the server gives none.
    auto start = [reply, transfer, progress] {
        if (transfer->started) return;
        transfer->started = true;
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        progress(
            {{"event", "Started"}, {"contentLength", length.isValid() ? Json(length.toLongLong()) : Json(nullptr)}});
    };
    QObject::connect(reply, &QNetworkReply::readyRead, context.get(), [reply, transfer, progress, start] {
        if (!transfer->failure.empty()) return;
        if (statusOf(reply) != 200) return; // reported when the reply finishes
        start();
        const QByteArray chunk = reply->readAll();
        // Tested before writing, so a chunk that would cross the limit never reaches the disk.
        if (transfer->received + chunk.size() > kPackageLimit) {
            transfer->failure = "пакет обновления слишком велик";
            reply->abort();
            return;
        }
        if (transfer->file->write(chunk) != chunk.size()) {
            transfer->failure = "не удалось записать пакет: " + transfer->file->errorString().toStdString();
            reply->abort();
            return;
        }
        transfer->received += chunk.size();
        transfer->pending += chunk.size();
        // Events carry the bytes since the last event, not a total. Chunks of 40000 and 30000
        // bytes give one event of 70000, as the sum passes 65536; the finished handler reports the
        // remainder.
        if (transfer->pending >= kProgressStep) {
            progress({{"event", "Progress"}, {"chunkLength", transfer->pending}});
            transfer->pending = 0;
        }
    });
    QObject::connect(reply, &QNetworkReply::finished, context.get(),
                     [this, reply, transfer, progress, start, version, done = std::move(done)] {
                         reply->deleteLater();
                         if (stopped) return;
                         // Every failure removes the partial download at once.
                         const auto fail = [&](const std::string& error) {
                             transfer->file.reset();
                             done(error);
                         };
                         if (!transfer->failure.empty()) return fail(transfer->failure);
                         if (reply->error() != QNetworkReply::NoError || statusOf(reply) != 200)
                             return fail(describe(reply));
                         start();
                         const QByteArray rest = reply->readAll();
                         if (!rest.isEmpty() && transfer->file->write(rest) != rest.size())
                             return fail("не удалось записать пакет: " + transfer->file->errorString().toStdString());
                         transfer->pending += rest.size();
                         if (transfer->pending > 0)
                             progress({{"event", "Progress"}, {"chunkLength", transfer->pending}});
                         // verifyFile() opens the file by name, so bytes still in the write buffer
                         // would be missing from what it reads.
                         if (!transfer->file->flush()) return fail("не удалось записать пакет");
                         progress({{"event", "Finished"}});
                         try {
                             const auto key = MinisignPublicKey::parse(settings.publicKey);
                             const auto signature = MinisignSignature::parse(offer->signature);
                             verifyFile(key, signature, transfer->file->fileName().toStdString());
                         } catch (const MinisignError& e) {
                             return fail(std::string("подпись пакета не прошла проверку: ") + e.what());
                         }
                         // The only place that fills staged, reached after verification, so
                         // runInstall() need not check the signature again.
                         staged = std::move(transfer->file);
                         stagedVersion = version;
                         done({});
                     });
}

// A manual copy can get this far with a staged package and is refused here; a system copy was
// already refused by runDownload().
void Updater::Impl::runInstall(Done done) {
    if (!staged) {
        done("нет скачанного и проверенного пакета");
        return;
    }
    if (settings.install.kind != InstallKind::Bundle) {
        done("эта копия программы не устанавливает обновления сама");
        return;
    }
    // Closing keeps the file on disk and its name valid; only destroying the object removes it.
    // installBundle() gets the path and has tar read it.
    staged->close();
    try {
        installBundle(staged->fileName().toStdString(), settings.install, stagedVersion);
    } catch (const std::exception& e) {
        staged.reset(); // a failed installation leaves nothing behind; a retry downloads again
        done(std::string("не удалось установить новую версию: ") + e.what());
        return;
    }
    staged.reset(); // the package itself is no longer needed
    stagedVersion.clear();
    done({});
}

} // namespace kelvra
