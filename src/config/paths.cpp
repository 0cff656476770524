/*
 * Resolves where the manager finds its bundled files, where it keeps its configuration and the
 * deployment's default directories. The platform is chosen at compile time through is_linux.
 */
#include "config/paths.h"

#include <QCoreApplication>
#include <QDir>

namespace tarnis {

bool is_linux() {
#ifdef Q_OS_LINUX
    return true;
#else
    return false;
#endif
}

bool is_packaged_build() {
    // TARNIS_PACKAGED_BUILD is a build-time macro.
    return TARNIS_PACKAGED_BUILD != 0;
}

QString program_root() {
    // Before an application object exists, the working directory stands in for the program
    // directory.
    if (QCoreApplication::instance()) {
        return QCoreApplication::applicationDirPath();
    }
    return QDir::currentPath();
}

QString resource_path(const QString& relative) {
    return QDir(program_root()).filePath(relative);
}

QString example_config_path() {
    return resource_path(is_linux() ? QStringLiteral("config.linux.example.json")
                                    : QStringLiteral("config.example.json"));
}

QString app_icon_path() {
    return resource_path(is_linux() ? QStringLiteral("assets/favicon.png") : QStringLiteral("assets/favicon.ico"));
}

QString packaged_release_zip_path() {
    return resource_path(QStringLiteral("assets/Release.zip"));
}

QString source_tree_release_zip_path() {
    QDir root(program_root());
    // When cdUp fails, the directory stays at the program root.
    root.cdUp();
    return root.filePath(QStringLiteral("Tarnis/Release.zip"));
}

QString config_dir() {
    if (is_linux()) {
        // An unset or empty XDG_CONFIG_HOME falls back to ~/.config, as the XDG convention
        // specifies.
        QString base = qEnvironmentVariable("XDG_CONFIG_HOME");
        if (base.isEmpty()) {
            base = QDir::home().filePath(QStringLiteral(".config"));
        }
        return QDir(base).filePath(QStringLiteral("Hollowmark/TarnisManager"));
    }
    // Other platforms keep the configuration next to the executable.
    return program_root();
}

QString config_path() {
    return QDir(config_dir()).filePath(QStringLiteral("config.json"));
}

QString default_compose_project_dir() {
    // The non-Linux compose directory is given as a path under /mnt/c, unlike the Windows-style
    // paths of the other non-Linux defaults.
    return is_linux() ? QStringLiteral("/opt/hollowmark/Tarnis-Deploy/docker")
                      : QStringLiteral("/mnt/c/Hollowmark/Tarnis-Deploy/docker");
}

QString default_scripts_dir() {
    return is_linux() ? QStringLiteral("/opt/hollowmark/Tarnis-Deploy/scripts")
                      : QStringLiteral("C:\\Hollowmark\\Tarnis-Deploy\\scripts");
}

QString default_backup_root() {
    return is_linux() ? QStringLiteral("/opt/hollowmark/backups") : QStringLiteral("C:\\Hollowmark\\backups");
}

QString default_hollowmark_root() {
    return is_linux() ? QStringLiteral("/opt/hollowmark") : QStringLiteral("C:\\Hollowmark");
}

QString default_deploy_dir() {
    return is_linux() ? QStringLiteral("/opt/hollowmark/Tarnis-Deploy")
                      : QStringLiteral("C:\\Hollowmark\\Tarnis-Deploy");
}

} // namespace tarnis
