#pragma once

// What both backends share for the storage report and the clean-ups: the byte formatting, the folder
// walk, the probes' scripts and answers, the clean-up summary, the compaction script and the reading
// of Docker's disk-usage report.

#include "backends/command_result.h"
#include "config/app_config.h"
#include "config/json_file.h"

#include <QMap>
#include <QStringList>

#include <optional>

namespace tarnis {

class DockerBackend;

// The compose arguments of both clean-ups: everything the project owns, images included.
const QStringList& TARNIS_PRUNE_COMPOSE_ARGS();
// Docker's prune of the whole engine, after "docker".
const QStringList& DOCKER_SYSTEM_PRUNE_ARGS();
inline constexpr int CLEANUP_TIMEOUT_SEC = 900;
inline constexpr int STORAGE_PROBE_TIMEOUT_SEC = 45;
inline constexpr int COMPACTION_STOP_TIMEOUT_SEC = 300;
inline constexpr int COMPACTION_TIMEOUT_SEC = 1800;

// Base 1024, "B" to "TB": a whole number of bytes ("512 B"), one decimal above ("1.5 KB");
// negative counts as 0.
QString format_bytes(qint64 bytes);

// A file's size, or the summed sizes of the regular files below a folder. Links are neither
// followed nor counted, so a link loop ends nothing and a link out of the folder adds nothing;
// entries that cannot be read are skipped. Nothing when the path does not exist (or a file's size
// cannot be read).
std::optional<qint64> directory_size(const QString& path);

// The bytes available on the volume of the nearest existing folder at or above `path`.
std::optional<qint64> drive_free_bytes(const QString& path);

// The report's figures that need no probe, in the report's key order; the probe keys are null.
OrderedJson storage_report_skeleton(const AppConfig& config);

// The last output line that, trimmed, is a JSON object; an empty object when there is none.
OrderedJson json_line(const QString& output);

// The POSIX shell script of the Docker probe: one JSON line with "dockerVolumesBytes" and
// "dockerImagesBytes" for the stack's volumes and images.
QString docker_storage_probe_script();

// The database shell's script of the database probe, for the secrets of root.env; the values are
// JSON string literals, so no quote or backslash in them can change the script.
QString mongo_stats_script(const QMap<QString, QString>& secrets);
// The command inside the database container that runs the newer database shell, else the older.
inline const QString MONGO_SHELL_COMMAND =
    QStringLiteral("if command -v mongosh >/dev/null 2>&1; then mongosh --quiet; else mongo --quiet; fi");

// Runs the Docker probe and, when root.env holds secrets, the database probe through `backend`;
// `root_prefix` goes in front of each command (wsl.exe and its arguments on Windows, nothing on
// Linux). Their answers overwrite the report's keys; a failed probe changes nothing.
void add_storage_probe_figures(DockerBackend& backend, const QStringList& root_prefix, OrderedJson& report);

// Docker's disk-usage report, plain (one JSON line per kind) and verbose (one JSON line), read with
// `docker` (the docker command with what puts it where the engine lives). Ok when either read.
CommandResult read_docker_disk_usage(DockerBackend& backend, const QStringList& docker);

// The size of a regular file; nothing when it is missing or not a file.
std::optional<qint64> regular_file_size(const QString& path);

// The result of the full clean-up from its two runs: the prune's ok and code, both outputs joined
// by an empty line, `summary` (may be empty) after the outputs.
CommandResult join_system_prune_result(const CommandResult& compose, const CommandResult& prune,
                                       const QString& summary = QString());

// The lines a Windows clean-up appends: outcome, disk, sizes before and after and what was freed.
QString cleanup_storage_summary(const QString& action_label, std::optional<qint64> before,
                                std::optional<qint64> after, const QString& vhdx_path, bool ok);

// The PowerShell script that compacts the WSL disk with administrator rights (parameters Distro,
// VhdxPath, LogPath). A failed diskpart run detaches the disk again, so that WSL can start from it.
QString wsl_compaction_script();

// A size as Docker prints it ("1.5GB", "12kB (virtual 3MB)", "0B", "2KiB"); nothing when the text
// does not start with one.
std::optional<qint64> parse_docker_size(const QString& text);

// What the two clean-ups can free, read from docker_disk_usage's output: `system` is Docker's own
// "Reclaimable" summed over its kinds; `tarnis` the stack's containers, volumes and images (their
// unique size).
struct ReclaimableSpace {
    std::optional<qint64> system;
    std::optional<qint64> tarnis;
};
ReclaimableSpace reclaimable_space(const QString& disk_usage_output);

// Whether a volume or an image repository belongs to the stack, as the Docker probe decides it.
bool is_tarnis_volume_name(const QString& name);
bool is_tarnis_image_repository(const QString& repository);

} // namespace tarnis
