/*
 * Tests decode_process_output, which turns the raw bytes of a process's output into text under a
 * Windows or a Linux rule, and OutputTextBuilder, which collects the same output line by line. The
 * decoding rows cover byte order marks, UTF-16 found without a mark, UTF-8, the single-byte
 * fallbacks and the removal of control characters and terminal sequences. The builder rows feed
 * lines through add_plain_lines, or add_line when a line is not plain, and then require take_text
 * to equal one decoding of all the bytes and to leave the builder empty.
 */
#include "backends/output_decoding.h"

#include <QStringEncoder>
#include <QtTest>

using namespace tarnis;

namespace {
// Without the WriteBom flag the encoder writes no byte order mark, so the rows add one themselves
// where needed.
QByteArray utf16le(const QString& text) {
    QStringEncoder encoder(QStringConverter::Utf16LE);
    return encoder.encode(text);
}

// Builds a list of `times` copies of `line`; zero or fewer gives an empty list.
QList<QByteArray> repeated(const QByteArray& line, int times) {
    QList<QByteArray> lines;
    for (int i = 0; i < times; ++i) {
        lines << line;
    }
    return lines;
}
} // namespace

class OutputDecodingTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void decodes_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("windows");
        QTest::addColumn<QString>("expected");

        const QString wsl = QStringLiteral("Die Distribution l\u00e4uft. Bitte warten Sie einen Moment.");
        // With no mark the Windows rule has to recognise UTF-16LE from the bytes alone.
        QTest::newRow("UTF-16LE without mark") << utf16le(wsl) << true << wsl;
        QTest::newRow("UTF-16LE with mark") << QByteArray("\xFF\xFE") + utf16le(wsl) << true << wsl;
        // WriteBom puts the big-endian mark in front of the text, and the decoder must honour it.
        QStringEncoder be(QStringConverter::Utf16BE, QStringConverter::Flag::WriteBom);
        QTest::newRow("UTF-16BE with mark") << QByteArray(be.encode(wsl)) << true << wsl;
        QTest::newRow("UTF-8 with mark") << QByteArray("\xEF\xBB\xBFgr\xC3\xBC\xC3\x9F") << true << QStringLiteral("gr\u00fc\u00df");
        QTest::newRow("UTF-8 on Linux") << QByteArray("\xE2\x82\xAC 5") << false << QStringLiteral("\u20ac 5");
        // 0xFC can't begin valid UTF-8 here, so the whole text is read as Windows-1252, where 0x80
        // gives the euro sign.
        QTest::newRow("Windows-1252 fallback") << QByteArray("M\xFCller \x80") << true << QStringLiteral("M\u00fcller \u20ac");
        QTest::newRow("Windows-1252 fallback on Linux") << QByteArray("M\xFCller") << false << QStringLiteral("M\u00fcller");
        // Because 0x81 and 0x8D are undefined in Windows-1252, the Windows rule reads the whole
        // text as code page 850, so 0xE1 also becomes ß and not the Windows-1252 character.
        QTest::newRow("code page 850 for bytes 1252 leaves undefined")
            << QByteArray("Gr\x81\xE1" "e \x8D") << true << QStringLiteral("Gr\u00fc\u00dfe \u00ec");
        // Linux falls back to Windows-1252 only when that decodes every byte; 0x81 does not, so it
        // becomes U+FFFD.
        QTest::newRow("replacement on Linux for the same bytes")
            << QByteArray("Gr\x81") << false << QStringLiteral("Gr\ufffd");
        // A terminal's sequences go whole, not just their ESC.
        QTest::newRow("control characters removed")
            << QByteArray("\x1B[31mred\x1B[0m\x07\tok\r\nnext\x00") << true << QStringLiteral("red\tok\r\nnext");
        QTest::newRow("Compose's erase-line")
            << QByteArray("\x1B[2Ktarnis-web  | heartbeat 1\n\x1B[2Ktarnis-api  | ready\n") << false
            << QStringLiteral("tarnis-web  | heartbeat 1\ntarnis-api  | ready\n");
        // An operating system command sequence without its terminator is dropped up to the line
        // end, and the newline itself stays.
        QTest::newRow("an unterminated title ends with its line")
            << QByteArray("\x1B]0;title\nnext") << false << QStringLiteral("\nnext");
        QTest::newRow("BOM characters inside removed") << QByteArray("a\xEF\xBB\xBF" "b") << false << QStringLiteral("ab");
        QTest::newRow("empty") << QByteArray() << true << QString();
        // Two zero bytes in eight are too few to take the text as UTF-16, so it is read as single
        // bytes and the zeros are dropped.
        QTest::newRow("few zero bytes are not UTF-16") << QByteArray("ab\0cd\0ef", 8) << true << QStringLiteral("abcdef");
    }

    void decodes() {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, windows);
        QFETCH(QString, expected);
        QCOMPARE(decode_process_output(bytes, windows ? OutputDecoding::Windows : OutputDecoding::Linux), expected);
    }

    // The text built line by line is the text of all the bytes decoded at once, whichever rule the
    // lines and the whole read by; each line's own text follows the rules for that line alone.
    void builder_equals_whole_decoding_data() {
        // Each row is a list of lines fed one at a time to the builder, under the Windows or the
        // Linux rule.
        QTest::addColumn<QList<QByteArray>>("lines");
        QTest::addColumn<bool>("windows");

        const QByteArray utf8 = "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC\r\n";
        QTest::newRow("ASCII") << QList<QByteArray>{"one\n", "\n", "  two\r\n", "three"} << false;
        QTest::newRow("escape sequences")
            << QList<QByteArray>{"\x1B[32mok\x1B[0m\n", "plain\n", "\x07" "bell"} << true;
        QTest::newRow("UTF-8 with marks")
            << QList<QByteArray>{"\xEF\xBB\xBF" "first\n", utf8, "\xEF\xBB\xBF" "again\n"} << false;
        // One Windows-1252 line turns the decoding of the whole to Windows-1252, so the builder's
        // text must change the UTF-8 lines it already holds as well.
        QTest::newRow("a Windows-1252 line turns the whole to Windows-1252")
            << QList<QByteArray>{"ascii\n", utf8, "M\xFCller\n", utf8} << true;
        QTest::newRow("an invalid line on Linux") << QList<QByteArray>{utf8, "Gr\x81\n", "after\n"} << false;
        // 40 copies of a 6-byte line with two zero bytes each, 240 bytes in all.
        QTest::newRow("lines with a few zero bytes that together look like UTF-16")
            << repeated(QByteArray("a\0b\0c\n", 6), 40) << true;
        QTest::newRow("UTF-16LE lines") << QList<QByteArray>{utf16le(QStringLiteral("l\u00e4uft\r\n")),
                                                             utf16le(QStringLiteral("fertig"))}
                                        << true;
        // Past the size from which the text grows in huge pages.
        const QList<QByteArray> long_output = repeated("line of a long output, with some words\n", 40000);
        // 40000 lines of 39 bytes make 1,560,000 bytes.
        QTest::newRow("megabytes") << long_output << false;
        QTest::newRow("megabytes, then UTF-8") << long_output + QList<QByteArray>{utf8} << true;
    }

    void builder_equals_whole_decoding() {
        QFETCH(QList<QByteArray>, lines);
        QFETCH(bool, windows);
        const OutputDecoding flavour = windows ? OutputDecoding::Windows : OutputDecoding::Linux;
        OutputTextBuilder builder(flavour);
        QByteArray all;
        for (const QByteArray& line : lines) {
            all += line;
            // add_plain_lines refuses any line that isn't plain ASCII and then keeps nothing;
            // add_line then takes the line and returns its text decoded alone.
            if (!builder.add_plain_lines(line)) {
                QCOMPARE(builder.add_line(line), decode_process_output(line, flavour));
            }
        }
        // After the lines are added, the builder's text must equal one decoding of all the bytes
        // at once.
        QCOMPARE(builder.take_text(), decode_process_output(all, flavour));
        // A second take_text returns an empty string, so taking the text empties the builder.
        QCOMPARE(builder.take_text(), QString());
    }

    void plain_lines_are_only_ascii_without_control_characters_data() {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("plain");
        QTest::newRow("ASCII with tab, CR and LF") << QByteArray("a\tb\r\nc\n") << true;
        QTest::newRow("escape") << QByteArray("a\x1B[0m\n") << false;
        QTest::newRow("zero byte") << QByteArray("a\0b\n", 4) << false;
        QTest::newRow("UTF-8") << QByteArray("\xC3\xBC\n") << false;
    }

    void plain_lines_are_only_ascii_without_control_characters() {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, plain);
        OutputTextBuilder builder(OutputDecoding::Linux);
        // A refused line leaves the builder empty, and an accepted one is kept byte for byte as
        // Latin-1 text.
        QCOMPARE(builder.add_plain_lines(bytes), plain);
        QCOMPARE(builder.take_text(), plain ? QString::fromLatin1(bytes) : QString());
    }
};

// Runs the tests with a QCoreApplication, without a GUI.
QTEST_GUILESS_MAIN(OutputDecodingTest)
#include "tst_output_decoding.moc"
