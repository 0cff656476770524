/*
 * Turns Markdown change logs fetched from the network into one text attached to a release.
 * with_change_log_text drives it: _updated_change_log_urls picks the components this release
 * brings newer than installed, fetch_change_logs fetches each through fetch_change_log, which cuts
 * the text down to that component's version section with extract_version_change_log, and
 * combine_change_log_texts joins the excerpts under one heading per component. A failed fetch does
 * not stop the loop; its FetchProblem is kept by component key. When no excerpt gives text, the
 * release's single change-log URL is tried instead.
 */
#include "updates/change_logs.h"

#include "updates/version.h"

#include <QRegularExpression>

namespace tarnis {

namespace {

QStringList split_lines(const QString& text) {
    // \r\n is listed before \r so that a CRLF pair counts as one line end rather than two with an
    // empty line between them.
    static const QRegularExpression LINE_END(QStringLiteral("\\r\\n|\\r|\\n"));
    return text.split(LINE_END);
}

// A text whose first line is already a "# ... Changelog" title is kept as it is; any other gets a
// level-1 heading. For example, label "Manager" and text "## 1.4.0\n- fix" give "# Manager\n\n##
// 1.4.0\n- fix". Splitting an empty text still yields one empty line, so constFirst has a line to
// read.
QString section(const QString& label, const QString& text) {
    const QString trimmed = text.trimmed();
    const QString first_line = split_lines(trimmed).constFirst();
    if (first_line.startsWith(QStringLiteral("# ")) &&
        first_line.contains(QStringLiteral("changelog"), Qt::CaseInsensitive)) {
        return trimmed;
    }
    return QStringLiteral("# ") + label + QStringLiteral("\n\n") + trimmed;
}

} // namespace

QString extract_version_change_log(const QString& text, const QString& version) {
    const QString trimmed = text.trimmed();
    if (trimmed.isEmpty() || version.isEmpty()) {
        return trimmed;
    }
    // The version is matched literally: its dots and pluses are not pattern characters.
    const QRegularExpression heading(
        QStringLiteral("^##\\s+v?%1(?:$|\\s|-|:)").arg(QRegularExpression::escape(version)),
        QRegularExpression::CaseInsensitiveOption);
    const QStringList lines = split_lines(trimmed);
    qsizetype start = -1;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        // Heading lines are trimmed before matching, so an indented "  ## 1.4.0" still starts the
        // section. For version 1.4.0, the characters allowed after the version keep "## 1.4.01"
        // from matching.
        if (heading.match(lines.at(i).trimmed()).hasMatch()) {
            start = i;
            break;
        }
    }
    if (start < 0) {
        return trimmed;
    }
    qsizetype end = start + 1;
    // The section ends at the first line starting exactly with "## ". A level-3 "### " heading
    // does not end it, because its third character is '#' rather than a space.
    while (end < lines.size() && !lines.at(end).startsWith(QStringLiteral("## "))) {
        ++end;
    }
    // The lines are joined with plain \n whatever the original line ends were, and blank lines at
    // the end are trimmed off.
    return lines.mid(start, end - start).join(u'\n').trimmed();
}

TextResult fetch_change_log(const QString& url, const QString& version) {
    // A blank URL succeeds with an empty text and makes no request. fetch_change_logs then drops
    // the entry without recording a problem.
    if (url.trimmed().isEmpty()) {
        return {true, {}, {}};
    }
    // Only a successful fetch is excerpted. A failure is passed through with its error text and
    // problem unchanged.
    TextResult fetched = _request_text(url, DEFAULT_REQUEST_TIMEOUT_SEC);
    if (fetched.ok) {
        fetched.text = extract_version_change_log(fetched.text, version);
    }
    return fetched;
}

QMap<QString, QString> fetch_change_logs(const QMap<QString, QString>& urls,
                                         const std::optional<ComponentVersions>& component_versions,
                                         const QString& default_version, QMap<QString, FetchProblem>* problems) {
    QMap<QString, QString> texts;
    for (auto it = urls.constBegin(); it != urls.constEnd(); ++it) {
        // An empty version makes extract_version_change_log return the whole trimmed text.
        QString version = component_versions ? component_versions->value(it.key()) : QString();
        if (version.isEmpty() && it.key() == u"manager") {
            version = default_version;
        }
        const TextResult fetched = fetch_change_log(it.value(), version);
        // A fetch that succeeds with an empty text is dropped silently; it appears neither in the
        // texts nor in the problems.
        if (fetched.ok && !fetched.text.isEmpty()) {
            texts.insert(it.key(), fetched.text);
        } else if (!fetched.ok && problems != nullptr) {
            FetchProblem problem = fetched.problem;
            // A failure the transfer did not classify, such as an invalid URL, arrives with kind
            // None. It is recorded as Other so that every entry in problems reads as a failure.
            if (problem.kind == FetchFailure::None) {
                problem.kind = FetchFailure::Other;
            }
            problems->insert(it.key(), problem);
        }
    }
    return texts;
}

QString combine_change_log_texts(const QMap<QString, QString>& texts) {
    QStringList sections;
    QStringList known;
    // Known components come first, in the order of CHANGE_LOG_COMPONENTS. Blank texts get no
    // section.
    for (const ComponentLabel& component : CHANGE_LOG_COMPONENTS) {
        known.append(component.key);
        const QString text = texts.value(component.key);
        if (!text.trimmed().isEmpty()) {
            sections.append(section(component.label, text));
        }
    }
    // The remaining keys follow in QMap key order, labelled by their raw key.
    for (auto it = texts.constBegin(); it != texts.constEnd(); ++it) {
        if (!known.contains(it.key()) && !it.value().trimmed().isEmpty()) {
            sections.append(section(it.key(), it.value()));
        }
    }
    return sections.join(QStringLiteral("\n\n")).trimmed();
}

QMap<QString, QString> _updated_change_log_urls(const UpdateInfo& release,
                                                const ComponentVersions& current_versions,
                                                const QString& current_version) {
    QMap<QString, QString> urls;
    const QString manager = QStringLiteral("manager");
    // The manager is judged by the release's own version against current_version. Every other
    // component is judged by its entry in the release's component_versions.
    if (is_newer_version(release.version, current_version) && release.change_log_urls.contains(manager)) {
        urls.insert(manager, release.change_log_urls.value(manager));
    }
    for (auto it = release.component_versions.constBegin(); it != release.component_versions.constEnd();
         ++it) {
        // A component without a change-log URL is skipped. The manager key is skipped here too,
        // since it was already judged above.
        if (it.key() == manager || !release.change_log_urls.contains(it.key())) {
            continue;
        }
        // A component missing from the installed versions is compared against "0".
        if (is_newer_version(it.value(), current_versions.value(it.key(), QStringLiteral("0")))) {
            urls.insert(it.key(), release.change_log_urls.value(it.key()));
        }
    }
    return urls;
}

UpdateInfo with_change_log_text(const UpdateInfo& release,
                                const std::optional<ComponentVersions>& current_component_versions,
                                const QString& current_version) {
    // Without installed versions there is nothing to compare against, so every change-log URL of
    // the release is fetched.
    const QMap<QString, QString> urls =
        current_component_versions
            ? _updated_change_log_urls(release, *current_component_versions, current_version)
            : release.change_log_urls;
    QMap<QString, FetchProblem> problems;
    const QMap<QString, QString> excerpts =
        fetch_change_logs(urls, release.component_versions, release.version, &problems);
    QString text = combine_change_log_texts(excerpts);
    // This fallback is used only when no excerpt gave text. Its failure is not added to the
    // problems; it just leaves the text empty.
    if (text.isEmpty() && !release.change_log_url.isEmpty()) {
        const TextResult single = fetch_change_log(release.change_log_url, release.version);
        text = single.ok ? single.text : QString();
    }
    // When nothing was fetched and nothing failed, the release is returned as given rather than as
    // a copy with empty fields.
    if (text.isEmpty() && excerpts.isEmpty() && problems.isEmpty()) {
        return release;
    }
    UpdateInfo updated = release;
    updated.change_log_text = text;
    updated.change_log_texts = excerpts;
    updated.change_log_problems = problems;
    return updated;
}

} // namespace tarnis
