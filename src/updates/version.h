#pragma once

#include "config/constants.h"
#include "updates/release_records.h"

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

#include <array>
#include <compare>
#include <cstdint>

namespace tarnis {

struct ComponentLabel {
    QString key;
    QString label;
};

// The six components of a product release in their fixed order, with the label used in change-log
// headings and in the update dialog.
inline const QList<ComponentLabel> CHANGE_LOG_COMPONENTS = {
    {QStringLiteral("manager"), QStringLiteral("Tarnis Manager")},
    {QStringLiteral("api"), QStringLiteral("API")},
    {QStringLiteral("ingestion"), QStringLiteral("Ingestion")},
    {QStringLiteral("web"), QStringLiteral("Web")},
    {QStringLiteral("remote-agent"), QStringLiteral("Remote Agent")},
    {QStringLiteral("remote-gateway"), QStringLiteral("Remote Gateway")},
};

// The components delivered as container images whose tag can be pinned.
inline const QStringList& STACK_IMAGE_COMPONENT_KEYS = STACK_IMAGE_COMPONENTS;

// A comparable version: (a, b, c, d, 1) for a release, (a, b, c, d, 0, rank, number) for a
// pre-release. Keys compare element by element; of two equal prefixes the shorter key is smaller.
// A number too large for 64 bits is held as the largest 64-bit value.
class VersionKey {
public:
    static VersionKey release(const std::array<std::uint64_t, 4>& core);
    static VersionKey pre_release(const std::array<std::uint64_t, 4>& core, std::uint64_t rank,
                                  std::uint64_t number);

    QList<std::uint64_t> elements() const;
    bool is_release() const { return _length == 5; }

    friend std::strong_ordering operator<=>(const VersionKey& a, const VersionKey& b);
    friend bool operator==(const VersionKey& a, const VersionKey& b) { return (a <=> b) == 0; }

private:
    std::array<std::uint64_t, 7> _elements{};
    int _length = 0;
};

// The version key of a free version text; text that does not start with a version reads as "0".
VersionKey parse_version(const QString& text);

// True when `latest` is a strictly greater version than `current`.
bool is_newer_version(const QString& latest, const QString& current);

// "major.minor" from the first two runs of digits in the text, or an empty text.
QString version_release_line(const QString& version);

// "stable", "beta" or "security" for a channel value as the release server spells it.
QString _normalize_channel(const QString& value, bool security_only = false);

// True when some entry of `latest` is newer than the same component in `current`, a missing
// component counting as "0".
bool has_newer_component_versions(const QMap<QString, QString>& latest,
                                  const QMap<QString, QString>& current);

// For each stack image component: "latest", then every version any release names for it, newest
// first.
QMap<QString, QStringList> stack_component_version_options(const QList<UpdateInfo>& releases);

// True when both versions are known and the installed one is newer than the release.
bool is_release_downgrade(const UpdateInfo& release, const QString& current_version);

// The text that identifies a release and its component versions in the runtime state. It is
// compared as text with what earlier versions of the manager stored, so its form never changes.
QString update_identity(const UpdateInfo& release);

} // namespace tarnis
