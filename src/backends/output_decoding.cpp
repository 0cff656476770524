#include "backends/output_decoding.h"

#include "config/terminal_controls.h"

#include <QStringDecoder>
#include <QStringList>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>

#ifndef Q_OS_WIN
#include <langinfo.h>
#endif
#ifdef Q_OS_LINUX
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace tarnis {

namespace {

std::optional<QString> strict_decode(QStringDecoder decoder, QByteArrayView data) {
    if (!decoder.isValid()) {
        return std::nullopt;
    }
    QString text = decoder.decode(data);
    if (decoder.hasError()) {
        return std::nullopt;
    }
    return text;
}

std::optional<QString> decode_named(const char* name, QByteArrayView data) {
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
bool has_undefined_windows1252_bytes(QByteArrayView data) {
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
void scan_ascii(QByteArrayView data, bool* ascii, bool* controls) {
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

// How many leading bytes the UTF-16 test looks at.
constexpr qsizetype UTF16_SAMPLE_SIZE = 4000;

QString normalized_name(const QByteArray& name) {
    QString n = QString::fromLatin1(name).toLower();
    n.remove(QLatin1Char('-'));
    n.remove(QLatin1Char('_'));
    return n;
}

// The first touch of each fresh 4 KiB page costs a page fault, which in a virtual machine can take
// ten microseconds: for the megabytes of a talkative program, more than writing the text itself.
// So a large text grows in whole huge pages (less room for the allocation headers), which the
// system then maps aligned to them, and asks for huge pages: one fault per 2 MiB. Measured with
// bench_command_runner (200000 streamed lines, CPU time of the manager): the advice takes the
// streaming cost from about 80 ms and 3500 page faults to about 43 ms and 580; rounding to huge
// pages without the advice buys nothing, and filling the rest of the current huge page at once
// (MADV_POPULATE_WRITE) bought about 5 ms, under a tenth of the win, so it is not done.
constexpr qsizetype HUGE_PAGE_BYTES = qsizetype(2) << 20;
constexpr qsizetype HEADER_ROOM_BYTES = 4096;

// Only a text that starts right at a huge page boundary gets the advice: then the allocator has
// given it a mapping of its own (a block in the middle of the heap is reused memory anyway). The
// advice covers that whole mapping, since cutting it in two would keep it from growing in place,
// and it is only a hint about the pages, never about their contents.
void advise_huge_pages(const void* data, qsizetype bytes) {
#ifdef Q_OS_LINUX
    const auto address = reinterpret_cast<quintptr>(data);
    const auto page = static_cast<quintptr>(sysconf(_SC_PAGESIZE));
    const auto huge_page = static_cast<quintptr>(HUGE_PAGE_BYTES);
    if ((address & (huge_page - 1)) >= static_cast<quintptr>(HEADER_ROOM_BYTES)) {
        return;
    }
    const auto start = address & ~(page - 1);
    const auto end = (address + static_cast<quintptr>(bytes) + page - 1) & ~(page - 1);
    madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
#else
    Q_UNUSED(data);
    Q_UNUSED(bytes);
#endif
}

bool is_removed(char16_t u) {
    return u == 0xFEFF || (u < 32 && u != u'\t' && u != u'\r' && u != u'\n');
}

bool needs_cleaning(QStringView text) {
    return std::any_of(text.begin(), text.end(), [](QChar c) { return is_removed(c.unicode()); });
}

// Which rule read some bytes. ASCII and UTF-8 texts turn back into exactly their bytes.
enum class ReadAs { Ascii, Utf8, Other };

// The decoding rules without the cleaning. A leading byte-order mark stays in a UTF-8 text as
// U+FEFF, which cleaning removes, so the text stays exactly the bytes.
QString decode_uncleaned(QByteArrayView data, OutputDecoding flavour, ReadAs* read_as) {
    *read_as = ReadAs::Other;
    if (data.isEmpty()) {
        return {};
    }
    const bool utf16 = flavour == OutputDecoding::Windows && looks_like_utf16(data);
    // Plain ASCII reads the same in every candidate encoding, so it needs no converter. This is
    // the common case of streamed lines.
    if (!utf16) {
        bool ascii = true;
        bool controls = false;
        scan_ascii(data, &ascii, &controls);
        if (ascii) {
            *read_as = ReadAs::Ascii;
            return QString::fromLatin1(data);
        }
    }
    if (utf16) {
        for (const char* name : {"UTF-16", "UTF-16LE", "UTF-16BE"}) {
            if (std::optional<QString> text = decode_named(name, data)) {
                return std::move(*text);
            }
        }
    }

    QStringDecoder utf8(QStringConverter::Utf8,
                        QStringConverter::Flag::Stateless | QStringConverter::Flag::ConvertInitialBom);
    if (std::optional<QString> text = strict_decode(std::move(utf8), data)) {
        *read_as = ReadAs::Utf8;
        return std::move(*text);
    }
    QStringList tried = {normalized_name("UTF-8")};
    const QByteArray locale = locale_encoding_name();
    if (!locale.isEmpty() && !tried.contains(normalized_name(locale))) {
        tried << normalized_name(locale);
        if (std::optional<QString> text = decode_named(locale.constData(), data)) {
            return std::move(*text);
        }
    }
    if (!tried.contains(normalized_name("windows-1252")) && !has_undefined_windows1252_bytes(data)) {
        if (std::optional<QString> text = decode_named("windows-1252", data)) {
            return std::move(*text);
        }
    }
    if (flavour == OutputDecoding::Windows) {
        if (std::optional<QString> text = decode_named("IBM850", data)) {
            return std::move(*text);
        }
    }
    return QString::fromUtf8(data);
}

} // namespace

bool looks_like_utf16(QByteArrayView data) {
    const QByteArrayView sample = data.first(std::min<qsizetype>(data.size(), UTF16_SAMPLE_SIZE));
    const qsizetype zeros = std::count(sample.begin(), sample.end(), '\0');
    return zeros > std::max<qsizetype>(4, sample.size() / 8);
}

QString clean_process_text(QString text) {
    if (!needs_cleaning(text)) {
        return text;
    }
    // A terminal's sequences go whole ("ESC [2K" of Compose): without its ESC, "[2K" would stay.
    text = strip_escape_sequences(text);
    QChar* const begin = text.data();
    QChar* const end =
        std::remove_if(begin, begin + text.size(), [](QChar c) { return is_removed(c.unicode()); });
    text.truncate(end - begin);
    return text;
}

QString decode_process_output(QByteArrayView data, OutputDecoding flavour) {
    ReadAs read_as;
    return clean_process_text(decode_uncleaned(data, flavour, &read_as));
}

bool OutputTextBuilder::add_plain_lines(QByteArrayView lines) {
    bool ascii = true;
    bool controls = false;
    scan_ascii(lines, &ascii, &controls);
    if (!ascii || controls) {
        return false;
    }
    keep_head(lines);
    if (_joining) {
        make_room(lines.size());
        _text.append(QLatin1StringView(lines));
    } else {
        _bytes.append(lines);
    }
    return true;
}

QString OutputTextBuilder::add_line(QByteArrayView line) {
    keep_head(line);
    ReadAs read_as;
    QString text = decode_uncleaned(line, _flavour, &read_as);
    const bool to_clean = needs_cleaning(text);
    if (_joining && read_as == ReadAs::Other) {
        switch_to_bytes();
    }
    if (_joining) {
        make_room(text.size());
        _text.append(text);
        _to_clean |= to_clean;
    } else {
        _bytes.append(line);
    }
    return to_clean ? clean_process_text(std::move(text)) : text;
}

void OutputTextBuilder::add_bytes(QByteArrayView bytes) {
    if (_joining) {
        switch_to_bytes();
    }
    _bytes.append(bytes);
}

QString OutputTextBuilder::take_text() {
    // Lines that each read as ASCII or UTF-8 may still look like UTF-16 together.
    if (_joining && _flavour == OutputDecoding::Windows && looks_like_utf16(_head)) {
        switch_to_bytes();
    }
    QString text;
    if (_joining) {
        text = _to_clean ? clean_process_text(std::move(_text)) : std::move(_text);
    } else {
        text = decode_process_output(_bytes, _flavour);
    }
    *this = OutputTextBuilder(_flavour);
    return text;
}

void OutputTextBuilder::make_room(qsizetype more) {
    const qsizetype needed = _text.size() + more;
    if (needed <= _text.capacity()) {
        return;
    }
    // Growing by doubling, as append would; the advice has to come before the new pages are written.
    constexpr auto CHAR_BYTES = qsizetype(sizeof(QChar));
    qsizetype capacity = std::max(needed, 2 * _text.capacity());
    if (capacity * CHAR_BYTES < HUGE_PAGE_BYTES / 2) {
        _text.reserve(capacity);
        return;
    }
    const qsizetype huge_pages =
        (capacity * CHAR_BYTES + HEADER_ROOM_BYTES + HUGE_PAGE_BYTES - 1) / HUGE_PAGE_BYTES;
    capacity = (huge_pages * HUGE_PAGE_BYTES - HEADER_ROOM_BYTES) / CHAR_BYTES;
    _text.reserve(capacity);
    advise_huge_pages(_text.constData(), capacity * CHAR_BYTES);
}

void OutputTextBuilder::keep_head(QByteArrayView bytes) {
    if (_flavour == OutputDecoding::Windows && _head.size() < UTF16_SAMPLE_SIZE) {
        _head.append(bytes.first(std::min(bytes.size(), UTF16_SAMPLE_SIZE - _head.size())));
    }
}

void OutputTextBuilder::switch_to_bytes() {
    _bytes = _text.toUtf8();
    _text = QString();
    _to_clean = false;
    _joining = false;
}

} // namespace tarnis
