#include "backends/output_decoding.h"

#include <QStringDecoder>
#include <QStringList>

#include <optional>

#ifndef Q_OS_WIN
#include <langinfo.h>
#endif

namespace tarnis {

namespace {

std::optional<QString> strict_decode(QStringDecoder decoder, const QByteArray& data) {
    if (!decoder.isValid()) {
        return std::nullopt;
    }
    QString text = decoder.decode(data);
    if (decoder.hasError()) {
        return std::nullopt;
    }
    return text;
}

std::optional<QString> decode_named(const char* name, const QByteArray& data) {
    return strict_decode(QStringDecoder(name, QStringConverter::Flag::Stateless), data);
}

QByteArray locale_encoding_name() {
#ifdef Q_OS_WIN
    return QByteArray(QStringConverter::nameForEncoding(QStringConverter::System));
#else
    return QByteArray(nl_langinfo(CODESET));
#endif
}

// The converters map the five byte values that Windows-1252 leaves undefined to C1 control
// characters; Windows itself rejects them, so such data goes on to code page 850.
bool has_undefined_windows1252_bytes(const QByteArray& data) {
    for (const char c : data) {
        const auto b = static_cast<unsigned char>(c);
        if (b == 0x81 || b == 0x8D || b == 0x8F || b == 0x90 || b == 0x9D) {
            return true;
        }
    }
    return false;
}

QString normalized_name(const QByteArray& name) {
    QString n = QString::fromLatin1(name).toLower();
    n.remove(QLatin1Char('-'));
    n.remove(QLatin1Char('_'));
    return n;
}

} // namespace

bool looks_like_utf16(const QByteArray& data) {
    const QByteArray sample = data.left(4000);
    const qsizetype zeros = sample.count('\0');
    return zeros > std::max<qsizetype>(4, sample.size() / 8);
}

QString clean_process_text(const QString& text) {
    QString cleaned;
    cleaned.reserve(text.size());
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u == 0xFEFF || (u < 32 && u != u'\t' && u != u'\r' && u != u'\n')) {
            continue;
        }
        cleaned.append(c);
    }
    return cleaned;
}

QString decode_process_output(const QByteArray& data, OutputDecoding flavour) {
    if (data.isEmpty()) {
        return {};
    }
    if (flavour == OutputDecoding::Windows && looks_like_utf16(data)) {
        for (const char* name : {"UTF-16", "UTF-16LE", "UTF-16BE"}) {
            QStringDecoder decoder(name, QStringConverter::Flag::Stateless);
            if (std::optional<QString> text = strict_decode(std::move(decoder), data)) {
                return clean_process_text(*text);
            }
        }
    }

    QByteArray utf8 = data;
    if (utf8.startsWith("\xEF\xBB\xBF")) {
        utf8.remove(0, 3);
    }
    if (std::optional<QString> text = decode_named("UTF-8", utf8)) {
        return clean_process_text(*text);
    }
    QStringList tried = {normalized_name("UTF-8")};
    const QByteArray locale = locale_encoding_name();
    if (!locale.isEmpty() && !tried.contains(normalized_name(locale))) {
        tried << normalized_name(locale);
        if (std::optional<QString> text = decode_named(locale.constData(), data)) {
            return clean_process_text(*text);
        }
    }
    if (!tried.contains(normalized_name("windows-1252")) && !has_undefined_windows1252_bytes(data)) {
        if (std::optional<QString> text = decode_named("windows-1252", data)) {
            return clean_process_text(*text);
        }
    }
    if (flavour == OutputDecoding::Windows) {
        if (std::optional<QString> text = decode_named("IBM850", data)) {
            return clean_process_text(*text);
        }
    }
    return clean_process_text(QString::fromUtf8(data));
}

} // namespace tarnis
