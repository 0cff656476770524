/*
 * Installs an online release away from the window and records the outcome in the runtime state.
 * execute_online_update announces a start line, then downloads the release zip;
 * DownloadProgressLines thins the chunk callbacks into progress lines while the observer sees
 * every chunk. The file then goes to the backend together with the release's hash. Afterwards,
 * record_installed_release rewrites the installed versions, the product releases, the
 * staged-manager marker and the skip keys, taking as input the versions that were installed before
 * the run.
 */
#include "app/online_update_install.h"

#include "app/i18n.h"
#include "backends/docker_backend_base.h"
#include "config/constants.h"
#include "config/runtime_state.h"
#include "updates/version.h"

#include <QFile>

namespace tarnis {

namespace {

const QString MANAGER_KEY = QStringLiteral("manager");

// The keys come out in QMap order, sorted, and each text is converted to a std::string.
OrderedJson text_map_json(const QMap<QString, QString>& map) {
    OrderedJson object = OrderedJson::object();
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        object[it.key().toStdString()] = it.value().toStdString();
    }
    return object;
}

// Every component the release names, other than the manager.
QStringList release_component_keys(const UpdateInfo& release) {
    // This is the union of both maps' keys, with duplicates dropped and version keys first. For
    // example, versions {manager, web} and releases {web, db} give {web, db}.
    QStringList keys = release.component_versions.keys();
    for (const QString& key : release.component_releases.keys()) {
        if (!keys.contains(key)) {
            keys.append(key);
        }
    }
    keys.removeAll(MANAGER_KEY);
    return keys;
}

// The version a component is pinned to, or empty when it follows "latest" or has no pin entry.
QString pinned_version(const InstalledVersions& installed, const QString& key) {
    // A component with no pin also gives an empty text, since value() returns an empty string for
    // a missing key.
    const QString pin = installed.pins.value(key);
    return pin == LATEST_IMAGE_TAG ? QString() : pin;
}

} // namespace

// The result is true only when the release's manager version is strictly newer according to
// is_newer_version; an equal version gives false.
bool manager_update_required(const UpdateInfo& release, const QString& current_manager_version) {
    return is_newer_version(release_manager_version(release), current_manager_version);
}

// For example, 1572864 bytes gives "1.5".
QString download_megabytes(qint64 bytes) {
    return QString::number(static_cast<double>(bytes) / 1024.0 / 1024.0, 'f', 1);
}

std::optional<QString> DownloadProgressLines::line_for(qint64 received, std::optional<qint64> total) {
    const bool sized = total && *total > 0;
    // Integer division truncates, so 523 of 1000 bytes gives 52. A received count above the total
    // gives more than 100, and such a chunk is always shown.
    const qint64 percent = sized ? received * 100 / *total : 0;
    // _last_percent starts at -1, so the first sized chunk gets a line even at 0%. Once 100 is
    // reached it repeats on every chunk; without a size, every chunk gets a line showing "?".
    if (sized && percent == _last_percent && percent < 100) {
        return std::nullopt;
    }
    _last_percent = percent;
    return fill_placeholders(
        _format, {{QStringLiteral("percent"), sized ? QString::number(percent) : QStringLiteral("?")},
                  {QStringLiteral("done_mb"), download_megabytes(received)},
                  {QStringLiteral("total_mb"), sized ? download_megabytes(*total) : QStringLiteral("?")}});
}

CommandResult execute_online_update(const OnlineUpdateJob& job, DockerBackend& backend,
                                    const OutputCallback& progress, TransferCancellation* cancellation,
                                    const DownloadObserver& observer) {
    if (progress) {
        progress(job.start_line);
    }
    DownloadProgressLines lines(job.progress_format);
    const DownloadResult downloaded = download_release_zip(
        job.release,
        [&](qint64 received, std::optional<qint64> total) {
            // The observer sees each chunk before any progress line is made, and it does so on the
            // download's thread.
            if (observer.on_chunk) {
                observer.on_chunk(received, total);
            }
            if (progress) {
                if (const std::optional<QString> line = lines.line_for(received, total)) {
                    progress(*line);
                }
            }
        },
        job.download_timeout_sec, cancellation);
    // on_end runs whatever the download's outcome, before that outcome is looked at.
    if (observer.on_end) {
        observer.on_end();
    }
    if (downloaded.cancelled) {
        return cancelled_result(QString(), downloaded.error);
    }
    if (!downloaded.ok) {
        return CommandResult::failure(downloaded.error);
    }
    // A cancel that came just after the last chunk: the package is not installed, so it goes too.
    if (cancellation != nullptr && cancellation->is_cancelled()) {
        QFile::remove(downloaded.path);
        return cancelled_result(QString(), TRANSFER_CANCELLED);
    }
    // The download checked the hash once; the backend checks it again right before each use.
    ReleaseUpdateOptions options = job.options;
    // The release's hash replaces any hash already present in the job's options.
    options.expected_sha256 = job.release.release_zip_sha256;
    return backend.apply_release_zip_update(downloaded.path, options, progress);
}

void record_installed_release(OrderedJson& state, const UpdateInfo& release,
                              const InstalledVersions& installed, bool components_updated,
                              bool manager_staged) {
    // A state that is not a JSON object is replaced by an empty object before keys are written.
    // The legacy installed-version key is always dropped.
    if (!state.is_object()) {
        state = OrderedJson::object();
    }
    state.erase(runtime_key::LEGACY_INSTALLED_VERSION);

    QMap<QString, QString> versions = installed.component_versions;
    QMap<QString, QString> product_releases = installed.product_releases;
    if (components_updated) {
        // A release that names an older component than the installed one did not take it back: the
        // images follow the pins, so the installed version and its product release stay recorded.
        QStringList kept_newer;
        for (auto it = release.component_versions.cbegin(); it != release.component_versions.cend(); ++it) {
            // For example, with web 2.1 installed and a release naming web 2.0, web goes into
            // kept_newer and stays 2.1. An empty version in the release is never written.
            const QString current = installed.component_versions.value(it.key());
            if (!current.isEmpty() && is_newer_version(current, it.value())) {
                kept_newer.append(it.key());
            } else if (!it.value().isEmpty()) {
                versions.insert(it.key(), it.value());
            }
        }
        // A pinned component keeps running its pinned image whatever the release names.
        for (auto pin = installed.pins.cbegin(); pin != installed.pins.cend(); ++pin) {
            if (pin.value() != LATEST_IMAGE_TAG && !pin.value().isEmpty()) {
                versions.insert(pin.key(), pin.value());
            }
        }
        // Kept-newer components keep their recorded product release. A pin is recorded as the
        // product release instead of the release's value, and an empty result writes nothing.
        for (const QString& key : release_component_keys(release)) {
            if (kept_newer.contains(key)) {
                continue;
            }
            const QString pin = pinned_version(installed, key);
            const QString delivered = pin.isEmpty() ? component_product_release(release, key) : pin;
            if (!delivered.isEmpty()) {
                product_releases.insert(key, delivered);
            }
        }
    }
    // The manager entry is always the version from before the installation, even when a new
    // manager is staged; the staged version goes to the pending-manager key instead.
    versions.insert(MANAGER_KEY, installed.manager_version);
    product_releases.insert(MANAGER_KEY, installed.manager_version);
    state[runtime_key::INSTALLED_COMPONENT_VERSIONS] = text_map_json(versions);
    state[runtime_key::INSTALLED_COMPONENT_PRODUCT_RELEASES] = text_map_json(product_releases);

    const QString identity = update_identity(release);
    // The follow-up marker compares the release with the versions installed before the run. When
    // components_updated is also true, the erase just below removes it again, so the marker
    // survives only a run that staged the manager without the components.
    if (manager_staged) {
        set_runtime_text(state, runtime_key::PENDING_MANAGER_UPDATE_VERSION,
                         release_manager_version(release));
        state.erase(runtime_key::SKIPPED_MANAGER_UPDATE_VERSION);
        state.erase(runtime_key::PENDING_MANAGER_UPDATE_REMINDER_VERSION);
        if (has_component_update(updated_components(release, installed))) {
            set_runtime_text(state, runtime_key::PENDING_COMPONENT_UPDATE_AFTER_MANAGER, identity);
        } else {
            state.erase(runtime_key::PENDING_COMPONENT_UPDATE_AFTER_MANAGER);
        }
    }
    if (components_updated) {
        state.erase(runtime_key::PENDING_COMPONENT_UPDATE_AFTER_MANAGER);
        // The skip keys are removed only when they match this release, so a skip recorded for
        // another release survives.
        if (runtime_text(state, runtime_key::SKIPPED_COMPONENT_UPDATE_VERSION) == release.version) {
            state.erase(runtime_key::SKIPPED_COMPONENT_UPDATE_VERSION);
        }
        if (runtime_text(state, runtime_key::SKIPPED_COMPONENT_UPDATE_IDENTITY) == identity) {
            state.erase(runtime_key::SKIPPED_COMPONENT_UPDATE_IDENTITY);
        }
        state.erase(runtime_key::LEGACY_SKIPPED_UPDATE_VERSION);
        state.erase(runtime_key::LEGACY_SKIPPED_UPDATE_KEY);
    }
}

} // namespace tarnis
