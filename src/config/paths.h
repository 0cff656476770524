#pragma once

#include <QString>

namespace tarnis {

// True on Linux; every other system is treated as Windows.
bool is_linux();

// Whether this is a build as shipped to users (the CMake setting TARNIS_PACKAGED_BUILD) rather than
// a developer build.
bool is_packaged_build();

// The folder the running build reads its data files from: the folder of the executable, which in
// the build tree and in an installed copy holds the example configuration files and assets/.
QString program_root();
QString resource_path(const QString& relative);

QString example_config_path();        // "config.linux.example.json" on Linux, "config.example.json" elsewhere
QString app_icon_path();              // APP_ICON_PATH
QString packaged_release_zip_path();  // "assets/Release.zip" in the resource folder
QString source_tree_release_zip_path(); // "Tarnis/Release.zip" beside the program root

// Where config.json lives (depends on XDG_CONFIG_HOME on Linux, so it is read on each call).
QString config_dir();
QString config_path();

QString default_compose_project_dir();
QString default_scripts_dir();
QString default_backup_root();
QString default_hollowmark_root();
QString default_deploy_dir();

} // namespace tarnis
