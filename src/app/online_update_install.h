#pragma once

// The installation of an online release apart from the window: the thinned download lines, the
// download and the backend's installation as one background step, and what the runtime state
// records once a release is installed.

#include "backends/docker_backend.h"
#include "config/json_file.h"
#include "updates/http_fetch.h"
#include "updates/release_download.h"
#include "updates/update_offer.h"

#include <QMetaType>
#include <QString>

#include <functional>
#include <optional>

namespace tarnis {

// Whether the release brings a newer manager than the running one.
bool manager_update_required(const UpdateInfo& release, const QString& current_manager_version);

// Decides which chunks of a download get a progress line: with a known size one line per whole
// percent (and always the last), without one every chunk.
class DownloadProgressLines {
public:
    // `format` is the line's text with the placeholders {percent}, {done_mb} and {total_mb}.
    explicit DownloadProgressLines(QString format) : _format(std::move(format)) {}

    // The line for this chunk, or nothing when it is skipped.
    std::optional<QString> line_for(qint64 received, std::optional<qint64> total);

private:
    QString _format;
    qint64 _last_percent = -1;
};

// Megabytes (bytes divided by 1024 twice) with one decimal place.
QString download_megabytes(qint64 bytes);

// Sees the download as it happens (on the background thread): every chunk, and its end.
struct DownloadObserver {
    DownloadProgress on_chunk;
    std::function<void()> on_end;
};

// One online installation as the background task gets it; everything read on the UI thread.
struct OnlineUpdateJob {
    UpdateInfo release;
    ReleaseUpdateOptions options;
    // The first progress line ("Downloading release package: ...") and the progress line's format.
    QString start_line;
    QString progress_format;
    double download_timeout_sec = DEFAULT_DOWNLOAD_TIMEOUT_SEC;
};

// Downloads the release package (checked against its SHA-256) and installs it through the
// backend. A failed download ends with its text as error; a cancelled one as cancelled, with no
// file of it left behind.
CommandResult execute_online_update(const OnlineUpdateJob& job, DockerBackend& backend,
                                    const OutputCallback& progress,
                                    TransferCancellation* cancellation = nullptr,
                                    const DownloadObserver& observer = {});

// Records an installed release in the runtime state: the installed component versions (the pin,
// not the release's version, for a pinned component) and product releases, the staged manager
// version with its follow-up marker, and the skip decisions the installation settles.
// `installed` is what the installation ran before.
void record_installed_release(OrderedJson& state, const UpdateInfo& release,
                              const InstalledVersions& installed, bool components_updated,
                              bool manager_staged);

// The stack start's update check as it comes back from the background task.
struct StackStartUpdateCheck {
    UpdateCheckResult result;
};

} // namespace tarnis

Q_DECLARE_METATYPE(tarnis::StackStartUpdateCheck)
