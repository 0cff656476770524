/*
 * Turns version strings into comparable keys and derives the values that update selection
 * compares: release lines, normalized channels, newer components, stack version options,
 * downgrades and update identities. parse_version reads up to four numeric groups and an optional
 * pre-release label into a VersionKey. A release stores 1 as its fifth element, while a
 * pre-release stores 0 followed by a label rank and a number, so every pre-release sorts below the
 * release with the same core. Keys compare lexicographically over their used elements. Numbers
 * saturate rather than wrap, and text that does not start with a digit parses as 0.0.0.0.
 */
#include "updates/version.h"

#include <QSet>

#include <algorithm>
#include <limits>
#include <utility>

namespace tarnis {

namespace {

constexpr std::uint64_t SATURATED = std::numeric_limits<std::uint64_t>::max();

bool is_digit(QChar c) {
    return c >= QLatin1Char('0') && c <= QLatin1Char('9');
}
// Only ASCII lower-case letters count, so callers lower-case the text first, as parse_version and
// _normalize_channel do.
bool is_letter(QChar c) {
    return c >= QLatin1Char('a') && c <= QLatin1Char('z');
}

// Reads a run of digits at `pos` as a number. Versions arrive from the network and from files, so an
// absurdly long group must not wrap or throw: it saturates and still compares above any real group.
std::uint64_t read_number(const QString& text, qsizetype& pos) {
    std::uint64_t value = 0;
    while (pos < text.size() && is_digit(text.at(pos))) {
        const auto digit = static_cast<std::uint64_t>(text.at(pos).unicode() - u'0');
        // The test keeps value * 10 + digit within range. Once the value reaches SATURATED, the
        // test holds for every further digit, so it stays there.
        value = value > (SATURATED - digit) / 10 ? SATURATED : value * 10 + digit;
        ++pos;
    }
    return value;
}

qsizetype skip_digits(const QString& text, qsizetype pos) {
    while (pos < text.size() && is_digit(text.at(pos))) {
        ++pos;
    }
    return pos;
}

// Unknown labels fall to rank 0, the same rank as "dev", so "1.0-foo" equals "1.0-dev".
std::uint64_t pre_release_rank(QStringView label) {
    if (label == u"dev") {
        return 0;
    }
    if (label == u"alpha" || label == u"a") {
        return 1;
    }
    if (label == u"beta" || label == u"b") {
        return 2;
    }
    if (label == u"rc") {
        return 3;
    }
    return 0;
}

// Digits with leading zeros removed ("0" for a run of zeros); exact for runs of any length.
QString without_leading_zeros(QStringView digits) {
    qsizetype first = 0;
    // The loop stops one place short of the end, so "000" keeps its last zero and gives "0", while
    // "007" gives "7".
    while (first + 1 < digits.size() && digits.at(first) == QLatin1Char('0')) {
        ++first;
    }
    return digits.mid(first).toString();
}

bool code_point_less(const QString& a, const QString& b) {
    // Comparing UCS-4 values orders characters outside the Basic Multilingual Plane by code point
    // rather than by UTF-16 unit.
    const QList<uint> ua = a.toUcs4();
    const QList<uint> ub = b.toUcs4();
    return std::lexicographical_compare(ua.begin(), ua.end(), ub.begin(), ub.end());
}

} // namespace

VersionKey VersionKey::release(const std::array<std::uint64_t, 4>& core) {
    VersionKey key;
    std::copy(core.begin(), core.end(), key._elements.begin());
    key._elements[4] = 1;
    key._length = 5;
    return key;
}

VersionKey VersionKey::pre_release(const std::array<std::uint64_t, 4>& core, std::uint64_t rank,
                                   std::uint64_t number) {
    VersionKey key;
    std::copy(core.begin(), core.end(), key._elements.begin());
    key._elements[4] = 0;
    key._elements[5] = rank;
    key._elements[6] = number;
    key._length = 7;
    return key;
}

QList<std::uint64_t> VersionKey::elements() const {
    return QList<std::uint64_t>(_elements.begin(), _elements.begin() + _length);
}

std::strong_ordering operator<=>(const VersionKey& a, const VersionKey& b) {
    // Element 4 always differs between a release and a pre-release, and keys of the same kind have
    // the same length, so the length itself never decides the order.
    return std::lexicographical_compare_three_way(a._elements.begin(), a._elements.begin() + a._length,
                                                  b._elements.begin(), b._elements.begin() + b._length);
}

VersionKey parse_version(const QString& text) {
    // Trimming and lower-casing make "V1.2 " equal "v1.2". A string that is empty, or that starts
    // with a letter other than the leading `v` (such as "latest"), becomes 0.0.0.0.
    const QString value = text.trimmed().toLower();
    qsizetype pos = 0;
    if (pos < value.size() && value.at(pos) == QLatin1Char('v')) {
        ++pos;
    }
    if (pos >= value.size() || !is_digit(value.at(pos))) {
        return VersionKey::release({0, 0, 0, 0});
    }

    std::array<std::uint64_t, 4> core{};
    core[0] = read_number(value, pos);
    for (int group = 1; group < 4; ++group) {
        // A dot starts a group only when a digit follows it, so "1.x" stops after 1. After four
        // groups the loop ends, and a fifth group such as ".5" has no letters, so "1.2.3.4.5"
        // parses as the release 1.2.3.4.
        if (pos + 1 < value.size() && value.at(pos) == QLatin1Char('.') && is_digit(value.at(pos + 1))) {
            ++pos;
            core[static_cast<std::size_t>(group)] = read_number(value, pos);
        } else {
            break;
        }
    }

    // The pre-release part counts only with a label; a separator followed by anything else leaves
    // the release as it is ("1.2.3-1" is the release 1.2.3).
    qsizetype label_start = pos;
    if (label_start < value.size() &&
        (value.at(label_start) == QLatin1Char('-') || value.at(label_start) == QLatin1Char('+') ||
         value.at(label_start) == QLatin1Char('.'))) {
        ++label_start;
    }
    qsizetype label_end = label_start;
    // No separator is needed before the label: "1.2.3rc1" reads the label "rc" directly.
    while (label_end < value.size() && is_letter(value.at(label_end))) {
        ++label_end;
    }
    if (label_end == label_start) {
        return VersionKey::release(core);
    }
    const QStringView label = QStringView(value).mid(label_start, label_end - label_start);
    qsizetype number_pos = label_end;
    if (number_pos < value.size() &&
        (value.at(number_pos) == QLatin1Char('.') || value.at(number_pos) == QLatin1Char('-'))) {
        ++number_pos;
    }
    // The number may be missing and then reads as 0, so "1.0-rc" equals "1.0-rc0". Example:
    // "1.2.3-rc.2" gives rank 3 and number 2. Anything after the number is ignored.
    const std::uint64_t number = read_number(value, number_pos);
    return VersionKey::pre_release(core, pre_release_rank(label), number);
}

bool is_newer_version(const QString& latest, const QString& current) {
    return parse_version(latest) > parse_version(current);
}

QString version_release_line(const QString& version) {
    // Takes the first two runs of digits wherever they stand, past any non-digit characters and
    // without trimming, so "v2.03.1" gives "2.3". A version with fewer than two runs, such as "2",
    // gives an empty line.
    QStringList runs;
    qsizetype pos = 0;
    while (pos < version.size() && runs.size() < 2) {
        if (is_digit(version.at(pos))) {
            const qsizetype end = skip_digits(version, pos);
            runs.append(without_leading_zeros(QStringView(version).mid(pos, end - pos)));
            pos = end;
        } else {
            ++pos;
        }
    }
    if (runs.size() < 2) {
        return {};
    }
    return runs.at(0) + QLatin1Char('.') + runs.at(1);
}

QString _normalize_channel(const QString& value, bool security_only) {
    QString letters;
    // Only ASCII letters survive, so "Pre-Release" and "pre_release" both become "prerelease". The
    // beta spellings are tested first and win even when `security_only` is set; otherwise
    // `security_only` turns any value into "security".
    for (const QChar c : value.toLower()) {
        if (is_letter(c)) {
            letters.append(c);
        }
    }
    if (letters == u"beta" || letters == u"preview" || letters == u"prerelease") {
        return QStringLiteral("beta");
    }
    if (letters == u"hotfix" || letters == u"security" || letters == u"securityonly" || security_only) {
        return QStringLiteral("security");
    }
    return QStringLiteral("stable");
}

bool has_newer_component_versions(const QMap<QString, QString>& latest,
                                  const QMap<QString, QString>& current) {
    for (auto it = latest.cbegin(); it != latest.cend(); ++it) {
        if (is_newer_version(it.value(), current.value(it.key(), QStringLiteral("0")))) {
            return true;
        }
    }
    return false;
}

QMap<QString, QStringList> stack_component_version_options(const QList<UpdateInfo>& releases) {
    QMap<QString, QStringList> options;
    // Every stack component gets a list, starting with LATEST_IMAGE_TAG even when no release names
    // that component. Duplicates are removed by exact trimmed text, so "1.0" and "1.0.0" are both
    // listed.
    for (const QString& component : STACK_IMAGE_COMPONENT_KEYS) {
        QSet<QString> seen;
        for (const UpdateInfo& release : releases) {
            const QString version = release.component_versions.value(component).trimmed();
            if (!version.isEmpty() && version.compare(LATEST_IMAGE_TAG, Qt::CaseInsensitive) != 0) {
                seen.insert(version);
            }
        }
        struct Entry {
            VersionKey key;
            QString lower;
            QString text;
        };
        QList<Entry> entries;
        for (const QString& version : std::as_const(seen)) {
            entries.append({parse_version(version), version.toLower(), version});
        }
        // The set has no order of its own; the exact text settles what key and lower case leave
        // open, so the list is the same on every run.
        std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
            if (a.key != b.key) {
                return a.key > b.key;
            }
            if (a.lower != b.lower) {
                return a.lower > b.lower;
            }
            return a.text > b.text;
        });
        QStringList list{LATEST_IMAGE_TAG};
        for (const Entry& entry : std::as_const(entries)) {
            list.append(entry.text);
        }
        options.insert(component, list);
    }
    return options;
}

bool is_release_downgrade(const UpdateInfo& release, const QString& current_version) {
    // An empty version on either side is never a downgrade, and neither is an equal version.
    if (release.version.isEmpty() || current_version.isEmpty()) {
        return false;
    }
    return is_newer_version(current_version, release.version);
}

QString update_identity(const UpdateInfo& release) {
    // The identity is "manager=<version>", then the stack components that have non-empty versions
    // in their fixed order, then the keys outside CHANGE_LOG_COMPONENTS in code-point order, all
    // joined by ';'. Those other keys appear even with empty values, while the change-log keys
    // that are not stack keys never appear.
    QStringList parts{QStringLiteral("manager=") + release.version};
    for (const QString& component : STACK_IMAGE_COMPONENT_KEYS) {
        const QString version = release.component_versions.value(component);
        if (!version.isEmpty()) {
            parts.append(component + QLatin1Char('=') + version);
        }
    }
    QStringList known;
    for (const ComponentLabel& component : CHANGE_LOG_COMPONENTS) {
        known.append(component.key);
    }
    QStringList others;
    for (auto it = release.component_versions.cbegin(); it != release.component_versions.cend(); ++it) {
        if (!known.contains(it.key())) {
            others.append(it.key());
        }
    }
    std::sort(others.begin(), others.end(), code_point_less);
    for (const QString& key : std::as_const(others)) {
        parts.append(key + QLatin1Char('=') + release.component_versions.value(key));
    }
    return parts.join(QLatin1Char(';'));
}

} // namespace tarnis
