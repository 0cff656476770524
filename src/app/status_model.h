#pragma once

#include "config/app_config.h"
#include "config/status_rows.h"

#include <QString>
#include <QStringList>

class QColor;
class QPalette;

namespace tarnis {

// Light and dark colour of a theme key ("info", "muted", "success", ...); unknown keys use "default".
QString theme_color(const QString& key, bool dark);
// Dark when the palette's window background is darker than middle grey.
bool is_dark_palette(const QPalette& palette);
// "color: <colour>; font-size: 12px;"
QString small_label_style(const QString& key, bool dark);

// The theme key a status row is drawn in.
QString status_color(const StatusRow& row);

// Whether remote services belong to the stack under this configuration.
bool remote_services_enabled(const AppConfig& config);
// Drops remote service names unless remote services are enabled, and repeats.
QStringList filter_remote_services(const QStringList& services, bool remote_enabled);

// The services the table always shows: the one-shot initialisation services, then the stack.
QStringList expected_compose_services(const AppConfig& config);

// The placeholder row of an expected service that has no container yet.
StatusRow expected_status_row(const QString& service, const QString& waiting, const QString& preparing);

// Expected services first (their read row, else the placeholder), then every other read row.
StatusRows merge_expected_status_rows(const StatusRows& rows, const QStringList& expected, const QString& waiting,
                                      const QString& preparing);

// The services whose containers the tray's health counts: the stack's running services.
QStringList tray_status_services(const AppConfig& config);

// "ok", "partial" or "error" for the tray, from the rows of the stack's runtime services.
QString compose_tray_status(const StatusRows& rows, const AppConfig& config);

} // namespace tarnis
