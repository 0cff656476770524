/*
 * Turns container status rows and the configuration into what the window and tray show: a theme
 * colour key for each row, the full list of services the table lists, and one health word for the
 * tray. The expected services (the two initialisation helpers plus the desired stack, with remote
 * services filtered out unless enabled) are merged with the rows read from the containers, so a
 * service without a container still gets a placeholder row. A lookup by service name, built fresh
 * in each call, backs both the merge and the tray count.
 */
#include "app/status_model.h"

#include "config/stack_services.h"

#include <QColor>
#include <QHash>
#include <QPalette>
#include <QSet>

namespace tarnis {

namespace {

// One colour pair per theme key; theme_color picks the member by the dark flag.
struct ThemePair {
    const char* light;
    const char* dark;
};

const QHash<QString, ThemePair>& theme_colors() {
    static const QHash<QString, ThemePair> colours = {
        {QStringLiteral("info"), {"#334155", "#94a3b8"}},    {QStringLiteral("muted"), {"#475569", "#9ca3af"}},
        {QStringLiteral("success"), {"#15803d", "#22c55e"}}, {QStringLiteral("success_soft"), {"#047857", "#34d399"}},
        {QStringLiteral("warning"), {"#b45309", "#f59e0b"}}, {QStringLiteral("warning_strong"), {"#c2410c", "#fb923c"}},
        {QStringLiteral("error"), {"#b91c1c", "#ef4444"}},   {QStringLiteral("default"), {"#374151", "#e5e7eb"}},
    };
    return colours;
}

// A plain substring test, not a whole-word one, so "unhealthy" also contains "healthy".
bool contains_any(const QString& text, std::initializer_list<const char*> words) {
    for (const char* word : words) {
        if (text.contains(QString::fromUtf8(word))) {
            return true;
        }
    }
    return false;
}

// Rows without a service name are left out, and a later row of the same service replaces an
// earlier one because QHash::insert overwrites, so lookups return the last row read.
QHash<QString, const StatusRow*> index_by_service(const StatusRows& rows) {
    QHash<QString, const StatusRow*> index;
    for (const StatusRow& row : rows) {
        if (!row.service.isEmpty()) {
            index.insert(row.service, &row);
        }
    }
    return index;
}

} // namespace

QString theme_color(const QString& key, bool dark) {
    const auto& colours = theme_colors();
    // An unknown key falls back to the "default" pair; theme_color("nope", true) yields "#e5e7eb".
    const ThemePair pair = colours.value(key, colours.value(QStringLiteral("default")));
    return QString::fromLatin1(dark ? pair.dark : pair.light);
}

bool is_dark_palette(const QPalette& palette) {
    // Lightness runs from 0 to 255, so 128 splits the range in half; a window lightness of 127
    // counts as dark.
    return palette.color(QPalette::Window).lightness() < 128;
}

QString small_label_style(const QString& key, bool dark) {
    return QStringLiteral("color: %1; font-size: 12px;").arg(theme_color(key, dark));
}

QString status_color(const StatusRow& row) {
    const QString state = row.state.toLower();
    const QString status = row.status.toLower();
    static const QStringList waiting = {QStringLiteral("wartet"), QStringLiteral("waiting"), QStringLiteral("en espera"),
                                        QStringLiteral("in attesa"), QStringLiteral("en attente")};
    // The waiting words must equal the whole lower-cased state, while the preparing words only
    // need to appear inside the status.
    if (waiting.contains(state) ||
        contains_any(status, {"preparing", "vorbereitet", "preparando", "préparation", "preparazione"})) {
        return QStringLiteral("info");
    }
    // The error check comes before the running check, so a running row whose status says
    // "unhealthy" is drawn as an error; the success branch alone could not tell them apart, since
    // "unhealthy" contains "healthy".
    if (contains_any(state, {"dead", "removing"}) || contains_any(status, {"error", "unhealthy"})) {
        return QStringLiteral("error");
    }
    if (state.contains(QStringLiteral("running"))) {
        return status.contains(QStringLiteral("healthy")) ? QStringLiteral("success") : QStringLiteral("success_soft");
    }
    if (contains_any(state, {"exited", "created", "paused"})) {
        return QStringLiteral("warning");
    }
    if (state.contains(QStringLiteral("restarting"))) {
        return QStringLiteral("warning_strong");
    }
    return QStringLiteral("default");
}

bool remote_services_enabled(const AppConfig& config) {
    return remote_enabled(config);
}

QStringList filter_remote_services(const QStringList& services, bool remote) {
    QStringList kept;
    QSet<QString> seen;
    for (const QString& service : services) {
        // Empty names and repeats are dropped and the first occurrence keeps its place; ["a", "",
        // "a", "b"] becomes ["a", "b"] when neither is remote.
        if (service.isEmpty() || seen.contains(service) || (!remote && is_remote_service(service))) {
            continue;
        }
        seen.insert(service);
        kept << service;
    }
    return kept;
}

QStringList expected_compose_services(const AppConfig& config) {
    const QStringList services =
        QStringList{QStringLiteral("mongo-keyfile-init"), QStringLiteral("mongo-setup")} + desired_stack_services(config);
    return filter_remote_services(services, remote_services_enabled(config));
}

StatusRow expected_status_row(const QString& service, const QString& waiting, const QString& preparing) {
    // "mongo" becomes the container name "tarnis-mongo"; "tarnis-web" stays as it is.
    const QString name = service.startsWith(QStringLiteral("tarnis-")) ? service : QStringLiteral("tarnis-") + service;
    return {name, service, QStringLiteral("-"), waiting, preparing};
}

StatusRows merge_expected_status_rows(const StatusRows& rows, const QStringList& expected, const QString& waiting,
                                      const QString& preparing) {
    const QHash<QString, const StatusRow*> by_service = index_by_service(rows);
    const QSet<QString> expected_set(expected.cbegin(), expected.cend());
    StatusRows merged;
    merged.reserve(expected.size() + rows.size());
    // Expected services come first, in the order given; rows read for other services follow in
    // their read order.
    for (const QString& service : expected) {
        const StatusRow* read = by_service.value(service);
        merged << (read ? *read : expected_status_row(service, waiting, preparing));
    }
    for (const StatusRow& row : rows) {
        if (!expected_set.contains(row.service)) {
            merged << row;
        }
    }
    return merged;
}

QStringList tray_status_services(const AppConfig& config) {
    return filter_remote_services(desired_stack_services(config), remote_services_enabled(config));
}

QString compose_tray_status(const StatusRows& rows, const AppConfig& config) {
    const QHash<QString, const StatusRow*> by_service = index_by_service(rows);
    const QStringList runtime = tray_status_services(config);
    int counted = 0;
    int running = 0;
    for (const QString& service : runtime) {
        const StatusRow* row = by_service.value(service);
        if (!row) {
            continue;
        }
        ++counted;
        const QString state = row->state.toLower();
        const QString status = row->status.toLower();
        // The first failing service decides at once, whatever the other rows say.
        if (contains_any(state, {"dead", "removing"}) || contains_any(status, {"error", "unhealthy"})) {
            return QStringLiteral("error");
        }
        if (state.contains(QStringLiteral("running"))) {
            ++running;
        }
    }
    // With three runtime services, rows for only two and both running, counted and running are 2
    // and 2 differs from 3, so the result is "partial"; with no matching rows it is "error".
    if (counted == 0 || running == 0) {
        return QStringLiteral("error");
    }
    return running == runtime.size() ? QStringLiteral("ok") : QStringLiteral("partial");
}

} // namespace tarnis
