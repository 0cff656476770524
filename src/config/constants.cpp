/*
 * Builds the default maps and the tag pattern that the header declares. Each is a function-local
 * static that is built on the first call and returned by reference, so every caller shares one map
 * that is never rebuilt.
 */
#include "config/constants.h"

namespace tarnis {

// Keys match COMPONENT_KEYS. Spaces in the path segments are percent-encoded as %20, so the
// strings can be used as URLs directly.
const QMap<QString, QString>& DEFAULT_CHANGE_LOG_URLS() {
    static const QMap<QString, QString> urls = {
        {QStringLiteral("manager"), DEFAULT_RELEASE_BASE_URL + QStringLiteral("/changeLogs/Tarnis%20Manager/changeLog")},
        {QStringLiteral("api"), DEFAULT_RELEASE_BASE_URL + QStringLiteral("/changeLogs/API/changeLog")},
        {QStringLiteral("ingestion"), DEFAULT_RELEASE_BASE_URL + QStringLiteral("/changeLogs/Ingestion/changeLog")},
        {QStringLiteral("web"), DEFAULT_RELEASE_BASE_URL + QStringLiteral("/changeLogs/Web/changeLog")},
        {QStringLiteral("remote-agent"), DEFAULT_RELEASE_BASE_URL + QStringLiteral("/changeLogs/Remote%20Agent/changeLog")},
        {QStringLiteral("remote-app"), DEFAULT_RELEASE_BASE_URL + QStringLiteral("/changeLogs/Remote%20App/changeLog")},
        {QStringLiteral("remote-gateway"),
         DEFAULT_RELEASE_BASE_URL + QStringLiteral("/changeLogs/Remote%20Gateway/changeLog")},
    };
    return urls;
}

const QMap<QString, QString>& DEFAULT_COMPONENT_VERSIONS() {
    // Every component in COMPONENT_KEYS starts at the manager's own APP_VERSION.
    static const QMap<QString, QString> versions = [] {
        QMap<QString, QString> map;
        for (const QString& key : COMPONENT_KEYS) {
            map.insert(key, APP_VERSION);
        }
        return map;
    }();
    return versions;
}

// Each pinnable component in STACK_IMAGE_COMPONENTS defaults to LATEST_IMAGE_TAG.
const QMap<QString, QString>& DEFAULT_STACK_IMAGE_TAGS() {
    static const QMap<QString, QString> tags = [] {
        QMap<QString, QString> map;
        for (const QString& key : STACK_IMAGE_COMPONENTS) {
            map.insert(key, LATEST_IMAGE_TAG);
        }
        return map;
    }();
    return tags;
}

const QRegularExpression& STACK_IMAGE_TAG_PATTERN() {
    // The first character is a letter, digit or underscore, followed by up to 127 of those plus
    // dots and hyphens, so a tag is 1 to 128 characters long. \A and \z anchor the whole text. For
    // example, "v1.2" matches, while "-rc", ".x" and the empty string fail.
    static const QRegularExpression pattern(QStringLiteral("\\A[A-Za-z0-9_][A-Za-z0-9_.\\-]{0,127}\\z"));
    return pattern;
}

bool is_valid_stack_image_tag(const QString& tag) {
    return STACK_IMAGE_TAG_PATTERN().match(tag).hasMatch();
}

} // namespace tarnis
