#include "backends/output_decoding.h"

#include <QStringEncoder>
#include <QtTest>

using namespace tarnis;

namespace {
QByteArray utf16le(const QString& text) {
    QStringEncoder encoder(QStringConverter::Utf16LE);
    return encoder.encode(text);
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
        QTest::newRow("UTF-16LE without mark") << utf16le(wsl) << true << wsl;
        QTest::newRow("UTF-16LE with mark") << QByteArray("\xFF\xFE") + utf16le(wsl) << true << wsl;
        QStringEncoder be(QStringConverter::Utf16BE, QStringConverter::Flag::WriteBom);
        QTest::newRow("UTF-16BE with mark") << QByteArray(be.encode(wsl)) << true << wsl;
        QTest::newRow("UTF-8 with mark") << QByteArray("\xEF\xBB\xBFgr\xC3\xBC\xC3\x9F") << true << QStringLiteral("gr\u00fc\u00df");
        QTest::newRow("UTF-8 on Linux") << QByteArray("\xE2\x82\xAC 5") << false << QStringLiteral("\u20ac 5");
        QTest::newRow("Windows-1252 fallback") << QByteArray("M\xFCller \x80") << true << QStringLiteral("M\u00fcller \u20ac");
        QTest::newRow("Windows-1252 fallback on Linux") << QByteArray("M\xFCller") << false << QStringLiteral("M\u00fcller");
        QTest::newRow("code page 850 for bytes 1252 leaves undefined")
            << QByteArray("Gr\x81\xE1" "e \x8D") << true << QStringLiteral("Gr\u00fc\u00dfe \u00ec");
        QTest::newRow("replacement on Linux for the same bytes")
            << QByteArray("Gr\x81") << false << QStringLiteral("Gr\ufffd");
        QTest::newRow("control characters removed")
            << QByteArray("\x1B[31mred\x1B[0m\x07\tok\r\nnext\x00") << true << QStringLiteral("[31mred[0m\tok\r\nnext");
        QTest::newRow("BOM characters inside removed") << QByteArray("a\xEF\xBB\xBF" "b") << false << QStringLiteral("ab");
        QTest::newRow("empty") << QByteArray() << true << QString();
        QTest::newRow("few zero bytes are not UTF-16") << QByteArray("ab\0cd\0ef", 8) << true << QStringLiteral("abcdef");
    }

    void decodes() {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, windows);
        QFETCH(QString, expected);
        QCOMPARE(decode_process_output(bytes, windows ? OutputDecoding::Windows : OutputDecoding::Linux), expected);
    }
};

QTEST_GUILESS_MAIN(OutputDecodingTest)
#include "tst_output_decoding.moc"
