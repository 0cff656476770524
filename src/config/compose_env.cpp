/*
 * Merges values into the text of a Compose .env file line by line. Plain NAME=value lines for
 * chosen keys get the new value in place, every other line is copied verbatim, and chosen keys
 * never seen are appended at the end. merge_release_compose_env takes keys and values from a
 * release .env, limited to release-managed keys. merge_configured_stack_image_tags takes them from
 * the configured tag of each stack component. Both decode strictly as UTF-8 and keep the existing
 * line ending. apply_configured_stack_image_tags reads, merges and rewrites the file atomically.
 */
#include "config/compose_env.h"

#include "config/atomic_file.h"
#include "config/constants.h"
#include "config/text_lines.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>
#include <QSet>
#include <QStringDecoder>

namespace tarnis {

namespace {

// These are views into the decoded line, valid only while that text lives.
struct Assignment {
    QStringView key;
    QStringView value;
};

bool is_name_start(char16_t c) {
    return c == u'_' || (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}

bool is_name_char(char16_t c) {
    return is_name_start(c) || (c >= u'0' && c <= u'9');
}

// A whole line of name "=" value; blanks around the name, "export" and comments do not qualify,
// and the value is everything after the first "=", verbatim.
std::optional<Assignment> parse_assignment(QStringView line) {
    // "MONGO_IMAGE=mongo:7" gives key "MONGO_IMAGE" and value "mongo:7". " MONGO_IMAGE=x", "export
    // MONGO_IMAGE=x" and "#A=1" give nullopt, so such lines are copied unchanged.
    if (line.isEmpty() || !is_name_start(line.front().unicode())) {
        return std::nullopt;
    }
    qsizetype i = 1;
    while (i < line.size() && is_name_char(line[i].unicode())) {
        ++i;
    }
    if (i == line.size() || line[i] != u'=') {
        return std::nullopt;
    }
    // The value may be empty ("KEY=") and may contain further "=" signs.
    return Assignment{line.first(i), line.sliced(i + 1)};
}

// Strict UTF-8 decoding: a silent replacement character would rewrite the operator's bytes.
std::optional<QString> decode_env_text(const QByteArray& bytes, const QString& what, QString* error) {
    QByteArrayView view(bytes);
    // A leading UTF-8 byte-order mark is skipped, and the rewritten text is encoded without one.
    if (view.startsWith("\xEF\xBB\xBF")) {
        view = view.sliced(3);
    }
    // Only one byte-order mark is dropped; a second one is content.
    QStringDecoder decoder(QStringDecoder::Utf8,
                           QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
    QString text = decoder.decode(view);
    // Any invalid byte rejects the whole merge, so the file is never rewritten from a lossy
    // decode.
    if (decoder.hasError()) {
        if (error) {
            *error = QStringLiteral("%1 is not valid UTF-8").arg(what);
        }
        return std::nullopt;
    }
    return text;
}

// Collects output lines with the line ending the existing text already uses.
class EnvLineWriter {
public:
    explicit EnvLineWriter(QStringView existing)
        : _ending(existing.contains(u"\r\n") ? QStringLiteral("\r\n") : QStringLiteral("\n")),
          _ended_with_break(existing.endsWith(u'\r') || existing.endsWith(u'\n')) {
        _out.reserve(existing.size() + 256);
    }

    void add(QStringView line) {
        // A separator goes before each line but the first; the final break is left to finish.
        if (_lines > 0) {
            _out += _ending;
        }
        _out += line;
        ++_lines;
    }

    void add_assignment(QStringView key, QStringView value) {
        if (_lines > 0) {
            _out += _ending;
        }
        _out += key;
        _out += u'=';
        _out += value;
        ++_lines;
    }

    QByteArray finish() {
        // Once any line was written, the result ends with a line break, even if the existing text
        // did not.
        if (_lines > 0 || _ended_with_break) {
            _out += _ending;
        }
        return _out.toUtf8();
    }

private:
    QString _out;
    QString _ending;
    bool _ended_with_break;
    qsizetype _lines = 0;
};

} // namespace

bool is_release_managed_env_key(QStringView key) {
    // \A and \z anchor the whole key: "TARNIS_API_IMAGE_TAG" matches, while "TARNIS_IMAGE_TAG"
    // does not, since a part is required between the prefix and "_IMAGE_TAG". The expression is
    // compiled once.
    static const QRegularExpression image_tag_key(QStringLiteral("\\ATARNIS_[A-Z0-9_]+_IMAGE_TAG\\z"));
    return key == u"MONGO_IMAGE" || key == u"MONGO_KEYFILE_INIT_IMAGE" ||
           key == u"MONGO_KEYFILE_INIT_INSTALL_OPENSSL" || image_tag_key.match(key.toString()).hasMatch();
}

std::optional<QByteArray> merge_release_compose_env(const QByteArray& existing, const QByteArray& release,
                                                    QString* error) {
    const std::optional<QString> existing_text =
        decode_env_text(existing, QStringLiteral("The existing .env"), error);
    if (!existing_text) {
        return std::nullopt;
    }
    const std::optional<QString> release_text =
        decode_env_text(release, QStringLiteral("The release .env"), error);
    if (!release_text) {
        return std::nullopt;
    }

    // A repeated key keeps the place of its first line and the value of its last.
    QStringList release_keys;
    QHash<QString, QString> release_values;
    for (const QStringView line : split_lines(*release_text)) {
        const std::optional<Assignment> assignment = parse_assignment(line);
        // Other keys of the release .env are ignored, so the operator's own settings are never
        // taken from it.
        if (!assignment || !is_release_managed_env_key(assignment->key)) {
            continue;
        }
        const QString key = assignment->key.toString();
        if (!release_values.contains(key)) {
            release_keys.append(key);
        }
        release_values.insert(key, assignment->value.toString());
    }
    // With no managed key, the existing bytes come back untouched, without re-encoding, so mark
    // and endings are preserved.
    if (release_values.isEmpty()) {
        return existing;
    }

    EnvLineWriter writer(*existing_text);
    QSet<QString> replaced;
    for (const QStringView line : split_lines(*existing_text)) {
        // Every assignment of a wanted key is replaced, including repeated lines of the same key.
        if (const std::optional<Assignment> assignment = parse_assignment(line)) {
            const QString key = assignment->key.toString();
            const auto value = release_values.constFind(key);
            if (value != release_values.constEnd()) {
                writer.add_assignment(key, *value);
                replaced.insert(key);
                continue;
            }
        }
        writer.add(line);
    }
    // Missing keys are appended in the order of their first appearance in the release text.
    for (const QString& key : std::as_const(release_keys)) {
        if (!replaced.contains(key)) {
            writer.add_assignment(key, release_values.value(key));
        }
    }
    return writer.finish();
}

std::optional<QByteArray> merge_configured_stack_image_tags(const QByteArray& existing,
                                                            const QMap<QString, QString>& tags,
                                                            QString* error) {
    QHash<QString, QString> wanted;
    for (const StackImageTagEnvKey& entry : STACK_IMAGE_TAG_ENV_KEYS) {
        QString tag = tags.value(entry.component);
        // A missing or empty tag becomes LATEST_IMAGE_TAG; other tags are trimmed, so " 1.2 "
        // becomes "1.2" before the check.
        tag = tag.isEmpty() ? LATEST_IMAGE_TAG : tag.trimmed();
        // A single invalid tag aborts the merge before the file text is even decoded.
        if (!is_valid_stack_image_tag(tag)) {
            if (error) {
                *error = QStringLiteral("Invalid Docker image tag for %1: %2").arg(entry.component, tag);
            }
            return std::nullopt;
        }
        wanted.insert(entry.variable, tag);
    }

    const std::optional<QString> text = decode_env_text(existing, QStringLiteral("The existing .env"), error);
    if (!text) {
        return std::nullopt;
    }

    EnvLineWriter writer(*text);
    QSet<QString> replaced;
    for (const QStringView line : split_lines(*text)) {
        if (const std::optional<Assignment> assignment = parse_assignment(line)) {
            const QString key = assignment->key.toString();
            const auto tag = wanted.constFind(key);
            if (tag != wanted.constEnd()) {
                writer.add_assignment(key, *tag);
                replaced.insert(key);
                continue;
            }
        }
        writer.add(line);
    }
    // Variables not found in the file are appended in the order of STACK_IMAGE_TAG_ENV_KEYS.
    for (const StackImageTagEnvKey& entry : STACK_IMAGE_TAG_ENV_KEYS) {
        if (!replaced.contains(entry.variable)) {
            writer.add_assignment(entry.variable, wanted.value(entry.variable));
        }
    }
    return writer.finish();
}

EnvFileUpdate apply_configured_stack_image_tags(const QString& path, const QMap<QString, QString>& tags) {
    EnvFileUpdate result;
    const QFileInfo info(path);
    // A missing file is merged from empty bytes, so it is created holding only the tag lines.
    const bool existed = info.exists();
    QByteArray old_content;
    if (existed) {
        old_content = read_file_bytes(path, &result.error);
        // A read failure is returned in result.error and nothing is written.
        if (!result.ok()) {
            return result;
        }
    }
    const std::optional<QByteArray> content =
        merge_configured_stack_image_tags(old_content, tags, &result.error);
    if (!content) {
        return result;
    }
    // Identical bytes mean nothing is written, so the file and its modification time stay as they
    // were.
    if (*content == old_content) {
        return result;
    }
    // The operator may have narrowed who can read the file; the new copy must not widen it.
    AtomicWriteOptions options;
    options.temporary_path = process_temporary_path(path);
    options.keep_permissions = true;
    options.create_folder = true;
    result.error = write_file_atomically(path, *content, options);
    // Reported as changed only when the atomic write succeeded.
    result.changed = result.ok();
    return result;
}

} // namespace tarnis
