#pragma once

#include "config/app_config.h"

namespace tarnis::test {

// Points the release server at a closed port of 127.0.0.1: a stack start's update check then
// fails at once, without a name lookup or a connection beyond this machine, and the start goes on.
inline AppConfig with_local_update_server(AppConfig config,
                                          const QString& base = QStringLiteral("http://127.0.0.1:1")) {
    config.update_catalog_url = base + QStringLiteral("/releases.json");
    config.update_check_url = base + QStringLiteral("/lastBetaVersion.json");
    config.update_change_log_url = base + QStringLiteral("/changeLogs/Tarnis%20Manager/changeLog");
    config.update_change_log_urls.clear();
    return config;
}

} // namespace tarnis::test
