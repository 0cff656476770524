#include "backends/output_decoding.h"

#include <QStringDecoder>
#include <QStringList>

#include <algorithm>
#include <cstdint>
#include <cstring>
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

bool is_removed_byte(unsigned char b) {
    return b < 32 && b != '\t' && b != '\r' && b != '\n';
}

// Whether the bytes are all ASCII and whether any of them is a control character that cleaning
// removes; eight bytes at a time, since every streamed line passes through here.
void scan_ascii(const QByteArray& data, bool* ascii, bool* controls) {
    constexpr std::uint64_t HIGH = 0x8080808080808080ULL;
    constexpr std::uint64_t SPACES = 0x2020202020202020ULL;
    const char* p = data.constData();
    const qsizetype n = data.size();
    qsizetype i = 0;
    std::uint64_t high = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t word;
        std::memcpy(&word, p + i, 8);
        high |= word;
        // Some byte is below 0x20 (exact for ASCII bytes); look at those eight one by one.
        if (((word - SPACES) & ~word & HIGH) != 0 && !*controls) {
            for (int k = 0; k < 8; ++k) {
                *controls |= is_removed_byte(static_cast<unsigned char>(p[i + k]));
            }
        }
    }
    for (; i < n; ++i) {
        const auto b = static_cast<unsigned char>(p[i]);
        high |= b;
        *controls |= is_removed_byte(b);
    }
    *ascii = (high & HIGH) == 0;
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

namespace {

bool is_removed(char16_t u) {
    return u == 0xFEFF || (u < 32 && u != u'\t' && u != u'\r' && u != u'\n');
}

} // namespace

QString clean_process_text(const QString& text) {
    bool any = false;
    for (const QChar c : text) {
        any |= is_removed(c.unicode());
    }
    if (!any) {
        return text;
    }
    QString cleaned;
    cleaned.reserve(text.size());
    for (const QChar c : text) {
        if (!is_removed(c.unicode())) {
            cleaned.append(c);
        }
    }
    return cleaned;
}

QString decode_process_output(const QByteArray& data, OutputDecoding flavour) {
    if (data.isEmpty()) {
        return {};
    }
    const bool utf16 = flavour == OutputDecoding::Windows && looks_like_utf16(data);
    // Plain ASCII reads the same in every candidate encoding, so it needs no converter; without
    // control characters it needs no cleaning either. This is the common case of streamed lines.
    if (!utf16) {
        bool ascii = true;
        bool controls = false;
        scan_ascii(data, &ascii, &controls);
        if (ascii) {
            const QString text = QString::fromLatin1(data);
            return controls ? clean_process_text(text) : text;
        }
    }
    if (utf16) {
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
