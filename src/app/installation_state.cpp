/*
 * Interprets the installation check and the WSL prerequisite state for the window.
 * `read_wsl_prerequisite_state` loads the prerequisite record, or an empty object on Linux. The
 * predicates then classify the record's trimmed "state" for autostart blocking, manual continue
 * and the state after a failed check. `installation_gaps` parses a failed check's output into
 * missing and unwritable labels. `installation_gaps_text` turns those labels into translated
 * lines.
 */
#include "app/installation_state.h"

#include "app/i18n.h"
#include "backends/wsl_docker_compose.h"
#include "config/paths.h"

#include <QMap>
#include <QRegularExpression>

namespace tarnis {

OrderedJson read_wsl_prerequisite_state(const QString& hollowmark_root) {
    if (is_linux()) {
        return OrderedJson::object();
    }
    return read_wsl_prerequisite_state_file(wsl_prerequisite_state_path(hollowmark_root));
}

namespace {

// The record's "state", trimmed.
QString wsl_prerequisite_state_value(const OrderedJson& state) {
    return wsl_prerequisite_state_text(state).trimmed();
}

} // namespace

bool wsl_prerequisite_state_blocks_autostart(const OrderedJson& state) {
    return WSL_PREREQUISITE_BLOCKING_STATES.contains(wsl_prerequisite_state_value(state));
}

bool installation_state_allows_manual_continue(const QString& state) {
    static const QStringList allowed = {QStringLiteral("failed"), QStringLiteral("blocked"), QStringLiteral("pending"),
                                        QStringLiteral("restart_required")};
    return allowed.contains(state);
}

QString installation_state_after_failed_check(const OrderedJson& state) {
    const QString value = wsl_prerequisite_state_value(state);
    // Restart states become "restart_required", "blocked" and "failed" pass through, and anything
    // else becomes "pending". Every one of these results is accepted by
    // `installation_state_allows_manual_continue`.
    if (WSL_PREREQUISITE_RESTART_STATES.contains(value)) {
        return QStringLiteral("restart_required");
    }
    if (value == QLatin1String("blocked") || value == QLatin1String("failed")) {
        return value;
    }
    return QStringLiteral("pending");
}

InstallationGaps installation_gaps(const CommandResult& result) {
    InstallationGaps gaps;
    // A passed check reports no gaps, and `prerequisites` stays false.
    if (result.ok) {
        return gaps;
    }
    // The check writes one line per piece: "[FEHLT] <label>: <path>", "[NICHT BESCHREIBBAR] ...".
    static const QRegularExpression row(QStringLiteral("^\\[(FEHLT|NICHT BESCHREIBBAR)\\] ([^:]+)(?::|$)"));
    for (const QString& line : result.stdout_text.split(QLatin1Char('\n'))) {
        // Trimming keeps leading spaces or a CRLF "\r" from breaking the anchored match. The label
        // runs to the first colon: "[FEHLT] Media directory: /x" adds "Media directory" to
        // `missing`, once even if repeated.
        const QRegularExpressionMatch match = row.match(line.trimmed());
        if (!match.hasMatch()) {
            continue;
        }
        QStringList& list = match.captured(1) == QLatin1String("FEHLT") ? gaps.missing : gaps.unwritable;
        const QString label = match.captured(2).trimmed();
        if (!list.contains(label)) {
            list << label;
        }
    }
    // A failed check without any recognised row is blamed on the prerequisites.
    gaps.prerequisites = gaps.missing.isEmpty() && gaps.unwritable.isEmpty();
    return gaps;
}

QString installation_gaps_text(const QString& language, const InstallationGaps& gaps) {
    static const QMap<QString, QString> folder_keys = {
        {QStringLiteral("Hollowmark root"), QStringLiteral("installation_piece_root")},
        {QStringLiteral("Deploy directory"), QStringLiteral("installation_piece_deploy_dir")},
        {QStringLiteral("Docker directory"), QStringLiteral("installation_piece_docker_dir")},
        {QStringLiteral("Scripts directory"), QStringLiteral("installation_piece_scripts_dir")},
        {QStringLiteral("State directory"), QStringLiteral("installation_piece_state_dir")},
        {QStringLiteral("Media directory"), QStringLiteral("installation_piece_media_dir")},
        {QStringLiteral("Backup root"), QStringLiteral("installation_piece_backup_root")},
        {QStringLiteral("docker .env"), QStringLiteral("installation_piece_docker_env")},
    };
    // File names are the same in every language; the folders are named in the user's.
    const auto names = [&language](const QStringList& labels) {
        QStringList shown;
        for (const QString& label : labels) {
            const QString key = folder_keys.value(label);
            // Labels without a folder key, such as file names, are shown as written.
            shown << (key.isEmpty() ? label : tr_text(language, key));
        }
        return shown.join(QStringLiteral(", "));
    };
    QStringList lines;
    if (!gaps.missing.isEmpty()) {
        lines << tr_text(language, QStringLiteral("installation_missing_pieces"),
                         {{QStringLiteral("pieces"), names(gaps.missing)}});
    }
    if (!gaps.unwritable.isEmpty()) {
        lines << tr_text(language, QStringLiteral("installation_unwritable_pieces"),
                         {{QStringLiteral("pieces"), names(gaps.unwritable)}});
    }
    // The prerequisites line reuses the missing-pieces wording with a translated piece name.
    if (gaps.prerequisites) {
        lines << tr_text(language, QStringLiteral("installation_missing_pieces"),
                         {{QStringLiteral("pieces"), tr_text(language, QStringLiteral("installation_piece_prerequisites"))}});
    }
    return lines.join(QLatin1Char('\n'));
}

bool offline_packages_staged(const CommandResult& result) {
    // Recognised only by this fixed marker text in the check's standard output.
    return result.stdout_text.contains(QLatin1String("Offline-Pakete vorbereitet"));
}

} // namespace tarnis
