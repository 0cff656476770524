#include "backends/interrupted_runs.h"

#include "backends/docker_backend_base.h"

#include <QFileInfo>
#include <QRegularExpression>

namespace tarnis {

QString recovery_root(const AppConfig& config) {
    return join_native_path(config.hollowmark_root, QStringLiteral(".tarnis-recovery"));
}

QStringList journalled_run_kinds(const AppConfig& config) {
    QStringList kinds;
    if (config.hollowmark_root.isEmpty()) {
        return kinds;
    }
    const QString root = recovery_root(config);
    for (const QString& kind : INTERRUPTED_RUN_KINDS) {
        if (QFileInfo(join_native_path(join_native_path(root, kind), QStringLiteral("journal"))).isFile()) {
            kinds << kind;
        }
    }
    return kinds;
}

QString recovery_outcome(const QString& output) {
    static const QRegularExpression line(QStringLiteral("^TARNIS_RECOVERY_OUTCOME=([a-z-]+)\\s*$"),
                                         QRegularExpression::MultilineOption);
    QString outcome;
    for (auto it = line.globalMatch(output); it.hasNext();) {
        outcome = it.next().captured(1);
    }
    return outcome;
}

QStringList recovery_script_arguments(bool windows) {
    return {windows ? QStringLiteral("-Recover") : QStringLiteral("--recover")};
}

int script_stop_grace_sec(const QString& script_name) {
    // A rollback puts a whole database back and starts the stack; a quarter of an hour covers a
    // large one on a slow disk, and a run killed even then is still recovered from its journal.
    constexpr int ROLLBACK_GRACE_SEC = 900;
    constexpr int CLEAN_UP_GRACE_SEC = 30;
    if (script_name == QLatin1String("restore.ps1") || script_name == QLatin1String("update.ps1")) {
        return ROLLBACK_GRACE_SEC;
    }
    return script_name == QLatin1String("backup.ps1") ? CLEAN_UP_GRACE_SEC : 0;
}

QString recovery_script_name(const QString& kind) {
    return kind + QStringLiteral(".ps1");
}

} // namespace tarnis
