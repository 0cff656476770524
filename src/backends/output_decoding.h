#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

namespace tarnis {

// Windows programs may write UTF-16 (wsl.exe) or a legacy code page; Linux programs write UTF-8 or
// the locale's encoding.
enum class OutputDecoding { Windows, Linux };

// Decodes a program's output bytes by the rules of the flavour, never failing, and cleans the text.
QString decode_process_output(QByteArrayView data, OutputDecoding flavour);

// Removes U+FEFF, NUL and every control character below 32 except tab, carriage return, line feed;
// in place when the text is not shared.
QString clean_process_text(QString text);

// Whether a byte sample looks like UTF-16 (more zero bytes than max(4, length / 8)).
bool looks_like_utf16(QByteArrayView data);

// Builds the text of a whole output from its lines as they arrive, equal to decode_process_output
// of all the bytes at once. While every line reads as ASCII or UTF-8, the whole output reads as
// that too, so the lines' texts are joined and the bytes are not kept twice. The first line that
// needs another rule turns the joined text back into its bytes (exact for ASCII and UTF-8), and
// the whole is then decoded at the end. Joining as the lines arrive halves the streaming cost
// against keeping the bytes and decoding them at the end (bench_command_runner: about 80 ms instead
// of 160 ms of CPU time for 200000 lines, without the huge-page advice in both).
class OutputTextBuilder {
public:
    explicit OutputTextBuilder(OutputDecoding flavour) : _flavour(flavour) {}

    // Adds complete lines if they are ASCII without any character that cleaning removes, and says
    // whether they were; each such line is its own text.
    bool add_plain_lines(QByteArrayView lines);
    // Adds one line (with its line ending, if any) and gives its text by the decoding rules.
    QString add_line(QByteArrayView line);
    // Adds bytes that are only decoded as a whole, at the end.
    void add_bytes(QByteArrayView bytes);
    // The text of everything added, decoded and cleaned; the builder starts afresh.
    QString take_text();

private:
    void make_room(qsizetype more);
    void keep_head(QByteArrayView bytes);
    void switch_to_bytes();

    OutputDecoding _flavour;
    // While joining, _text holds the lines' texts, not yet cleaned; otherwise _bytes holds all bytes.
    bool _joining = true;
    bool _to_clean = false; // _text holds characters that cleaning removes
    QString _text;
    QByteArray _bytes;
    QByteArray _head; // the sample the whole output's UTF-16 test looks at (Windows)
};

} // namespace tarnis
