/*
 * Finds the first three-part dotted version number in a Compose "version" answer and checks it
 * against MINIMUM_COMPOSE_VERSION. All three functions parse with the one shared pattern.
 * compose_version_problem chains the other two and returns a message only when a version was found
 * and is too old.
 */
#include "backends/compose_version.h"

#include <QRegularExpression>

#include <array>

namespace tarnis {

namespace {

const QRegularExpression& version_pattern() {
    // A match cannot begin right after a digit or a dot, so it never starts inside a longer
    // number. Only the three numbers are captured; a leading "v" and any suffix are left out.
    static const QRegularExpression pattern(QStringLiteral("(?<![\\d.])v?(\\d+)\\.(\\d+)\\.(\\d+)"));
    return pattern;
}

// Major, minor and patch of the first version number in `text`; false when there is none.
bool version_parts(const QString& text, std::array<qulonglong, 3>& parts) {
    const QRegularExpressionMatch match = version_pattern().match(text);
    if (!match.hasMatch()) {
        return false;
    }
    for (int i = 0; i < 3; ++i) {
        bool ok = false;
        parts[static_cast<size_t>(i)] = match.captured(i + 1).toULongLong(&ok);
        if (!ok) {
            return false;
        }
    }
    return true;
}

} // namespace

QString compose_version_number(const QString& version_output) {
    const QRegularExpressionMatch match = version_pattern().match(version_output);
    if (!match.hasMatch()) {
        return {};
    }
    // "Docker Compose version v2.26.1" yields "2.26.1", without the "v".
    return match.captured(1) + QLatin1Char('.') + match.captured(2) + QLatin1Char('.') + match.captured(3);
}

bool compose_version_sufficient(const QString& version) {
    std::array<qulonglong, 3> found{};
    std::array<qulonglong, 3> needed{};
    if (!version_parts(version, found) || !version_parts(MINIMUM_COMPOSE_VERSION, needed)) {
        return false;
    }
    // std::array compares element by element, as numbers. Against 2.24.0, the version 2.26.1
    // passes because 26 > 24. The version 2.3.0 fails because 3 < 24, although the string "2.3"
    // sorts after "2.24".
    return found >= needed;
}

QString compose_version_problem(const QString& version_output) {
    const QString found = compose_version_number(version_output);
    if (found.isEmpty() || compose_version_sufficient(found)) {
        return {};
    }
    return QStringLiteral(
               "Docker Compose %1 ist zu alt für die Compose-Datei des Tarnis-Stacks; benötigt wird "
               "Docker Compose %2 oder neuer. Installiere das Compose-v2-Plugin aus den Paketquellen der "
               "Distribution (`docker-compose-v2` unter Ubuntu, `docker-compose` ab Debian 13) oder "
               "`docker-compose-plugin` aus dem Paketarchiv von Docker.")
        .arg(found, MINIMUM_COMPOSE_VERSION);
}

} // namespace tarnis
