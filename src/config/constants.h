#pragma once

#include <QMap>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

namespace tarnis {

inline const QString APP_VERSION = QStringLiteral("0.9.5-beta.1");

// Base URL of the release server; its host is a build setting.
inline const QString DEFAULT_RELEASE_BASE_URL = QStringLiteral(TARNIS_RELEASE_BASE_URL);
inline const QString DEFAULT_UPDATE_CHECK_URL = DEFAULT_RELEASE_BASE_URL + QStringLiteral("/lastBetaVersion.json");
inline const QString DEFAULT_RELEASE_CATALOG_URL = DEFAULT_RELEASE_BASE_URL + QStringLiteral("/releases.json");
inline const QString DEFAULT_UPDATE_CHANNEL = QStringLiteral("beta");
inline const QString DEFAULT_CHANGE_LOG_URL =
    DEFAULT_RELEASE_BASE_URL + QStringLiteral("/changeLogs/Tarnis%20Manager/changeLog");

// Component keys that carry a version and a change log, in their canonical order.
inline const QStringList COMPONENT_KEYS = {
    QStringLiteral("manager"),      QStringLiteral("api"),        QStringLiteral("ingestion"),
    QStringLiteral("web"),          QStringLiteral("remote-agent"), QStringLiteral("remote-app"),
    QStringLiteral("remote-gateway"),
};

const QMap<QString, QString>& DEFAULT_CHANGE_LOG_URLS();
const QMap<QString, QString>& DEFAULT_COMPONENT_VERSIONS();

// The components whose container image tag can be pinned, in this order.
inline const QStringList STACK_IMAGE_COMPONENTS = {
    QStringLiteral("api"), QStringLiteral("ingestion"), QStringLiteral("web"),
    QStringLiteral("remote-agent"), QStringLiteral("remote-gateway"),
};
inline const QString LATEST_IMAGE_TAG = QStringLiteral("latest");
const QMap<QString, QString>& DEFAULT_STACK_IMAGE_TAGS();

// The container image tag grammar: at most 128 characters, the whole text must match.
const QRegularExpression& STACK_IMAGE_TAG_PATTERN();
bool is_valid_stack_image_tag(const QString& tag);

inline const QString APP_NAME_DEFAULT = QStringLiteral("Tarnis Manager");
inline const QString DEFAULT_WEB_URL = QStringLiteral("http://127.0.0.1:46000");
inline constexpr int DEFAULT_REMOTE_GATEWAY_PUBLIC_PORT = 46010;

} // namespace tarnis
