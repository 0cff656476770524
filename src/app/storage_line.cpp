/*
 * Builds the window's storage summary from the JSON report of the storage backend, plus the text
 * rules of the clean-up confirmation. Each figure is looked up by key and passed through
 * numeric_storage_value, so a missing, negative or non-numeric entry only drops its own part of
 * the line. The line counts as unavailable when no part is left.
 */
#include "app/storage_line.h"

#include "app/i18n.h"
#include "backends/storage_operations.h"

#include <QStringList>

namespace tarnis {

std::optional<qint64> numeric_storage_value(const OrderedJson& value) {
    if (value.is_number_integer()) {
        const qint64 number = value.is_number_unsigned() ? static_cast<qint64>(value.get<std::uint64_t>())
                                                         : value.get<std::int64_t>();
        // A negative integer is refused rather than clamped to 0.
        return number < 0 ? std::nullopt : std::optional<qint64>(number);
    }
    if (value.is_string()) {
        bool ok = false;
        const double number = QString::fromStdString(value.get<std::string>()).trimmed().toDouble(&ok);
        // The upper bound stays below the qint64 maximum, so the cast stays in range; fractions
        // are truncated, so the text " 12.7 " gives 12.
        if (ok && number >= 0 && number < 9.2e18) {
            return static_cast<qint64>(number);
        }
    }
    return std::nullopt;
}

namespace {

std::optional<qint64> figure(const OrderedJson& info, const char* key) {
    const auto it = info.find(key);
    return it == info.end() ? std::nullopt : numeric_storage_value(*it);
}

} // namespace

std::optional<qint64> storage_docker_bytes(const OrderedJson& info) {
    if (!info.is_object()) {
        return std::nullopt;
    }
    // A missing figure counts as 0; volumes 0 with images missing gives 0, hence no Docker part.
    const qint64 docker =
        figure(info, "dockerVolumesBytes").value_or(0) + figure(info, "dockerImagesBytes").value_or(0);
    return docker > 0 ? std::optional<qint64>(docker) : std::nullopt;
}

StorageLine storage_line(const OrderedJson& info, const QString& language) {
    if (!info.is_object()) {
        return {tr_text(language, QStringLiteral("storage_unavailable")), false};
    }
    QStringList parts;
    const auto add = [&parts, &language](const char* key, qint64 value) {
        parts << tr_text(language, QString::fromLatin1(key),
                         {{QStringLiteral("value"), format_bytes(value)}});
    };
    // The root figure wins; the deploy directory is only used when the report has no root figure.
    if (const auto root = figure(info, "hollowmarkRootBytes")) {
        add("storage_tarnis_total", *root);
    } else if (const auto deploy = figure(info, "deployDirBytes")) {
        add("storage_tarnis_total", *deploy);
    }
    std::optional<qint64> mongo = figure(info, "mongoTotalSizeBytes");
    // A mongo total of 0 is treated like a missing one and the storage size is tried instead.
    if (!mongo || *mongo == 0) {
        mongo = figure(info, "mongoStorageSizeBytes");
    }
    const qint64 data = figure(info, "stateDirBytes").value_or(0) +
                        figure(info, "mediaDirBytes").value_or(0) + mongo.value_or(0);
    if (data > 0) {
        add("storage_data_total", data);
    }
    if (const auto docker = storage_docker_bytes(info)) {
        add("storage_docker_total", *docker);
    }
    if (mongo && *mongo > 0) {
        add("storage_mongo_total", *mongo);
    }
    if (const auto vhdx = figure(info, "wslVhdxBytes"); vhdx && *vhdx > 0) {
        add("storage_wsl_vhdx_total", *vhdx);
    }
    // Free space is shown even when it is 0, unlike the mongo and WSL parts.
    if (const auto free = figure(info, "hollowmarkRootFreeBytes")) {
        add("storage_free_total", *free);
    }
    if (parts.isEmpty()) {
        return {tr_text(language, QStringLiteral("storage_unavailable")), false};
    }
    return {tr_text(language, QStringLiteral("storage_summary_prefix")) + QLatin1Char(' ') +
                parts.join(QStringLiteral(" \u00B7 ")),
            true};
}

OrderedJson parse_storage_info(const QString& stdout_text) {
    // Parsing with exceptions turned off yields a discarded value instead of throwing on bad text;
    // that value, or any valid JSON that is not an object (such as an array), becomes {}.
    OrderedJson parsed = OrderedJson::parse(stdout_text.trimmed().toStdString(), nullptr, false);
    return parsed.is_object() ? parsed : OrderedJson::object();
}

bool delete_confirmed(bool accepted, const QString& text) {
    return accepted && text.trimmed().toUpper() == QLatin1String("DELETE");
}

QString with_reclaimable_note(const QString& warning, const QString& note) {
    if (note.isEmpty()) {
        return warning;
    }
    const QString gap = QStringLiteral("\n\n");
    // For "A\n\nB\n\nDelete?" the last gap sits before the question, so the result is
    // "A\n\nB\n\nnote\n\nDelete?"; mid(last) keeps that gap in front of the question.
    const qsizetype last = warning.lastIndexOf(gap);
    if (last < 0) {
        return warning + gap + note;
    }
    return warning.left(last) + gap + note + warning.mid(last);
}

} // namespace tarnis
