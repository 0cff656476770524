/*
 * Checks the quoting helpers row by row: each row pairs a raw value with its expected POSIX and
 * PowerShell single-quoted forms, and values() also runs the POSIX form through bash to show that
 * it reads back as the value.
 */
#include "backends/quoting.h"

#include <QProcess>
#include <QtTest>

using namespace tarnis;

class QuotingTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void values_data() {
        QTest::addColumn<QString>("value");
        QTest::addColumn<QString>("posix");
        QTest::addColumn<QString>("powershell");
        QTest::newRow("plain") << "docker" << "'docker'" << "'docker'";
        QTest::newRow("empty") << "" << "''" << "''";
        // POSIX quoting closes the quote, adds a backslash-escaped quote and reopens, so it's
        // becomes 'it'\''s; PowerShell doubles the quote inside one string.
        QTest::newRow("single quote and blank") << "it's here" << "'it'\\''s here'" << "'it''s here'";
        QTest::newRow("shell specials") << "$(rm -rf /); `x` \"y\" \\z" << "'$(rm -rf /); `x` \"y\" \\z'"
                                        << "'$(rm -rf /); `x` \"y\" \\z'";
        // The PowerShell form doubles each of the four typographic single quotes as it does the
        // ASCII one; the POSIX form leaves them alone.
        QTest::newRow("typographic quotes")
            << QStringLiteral("O\u2019Neil \u2018a\u2019 \u201ab\u201b")
            << QStringLiteral("'O\u2019Neil \u2018a\u2019 \u201ab\u201b'")
            << QStringLiteral("'O\u2019\u2019Neil \u2018\u2018a\u2019\u2019 \u201a\u201ab\u201b\u201b'");
        QTest::newRow("line feed") << "a\nb" << "'a\nb'" << "'a\nb'";
    }

    void values() {
        QFETCH(QString, value);
        QFETCH(QString, posix);
        QFETCH(QString, powershell);
        QCOMPARE(_shell_quote(value), posix);
        QCOMPARE(_ps_single_quote(value), powershell);
        // bash reads the quoted text back as exactly the value.
        QProcess bash;
        // printf %s prints its one argument with no newline added, so standard output must equal
        // the value exactly, even for the empty and line-feed rows.
        bash.start(QStringLiteral("bash"), {QStringLiteral("-c"), QStringLiteral("printf %s ") + posix});
        QVERIFY(bash.waitForFinished(10000));
        QCOMPARE(QString::fromUtf8(bash.readAllStandardOutput()), value);
    }

    void joined() {
        QCOMPARE(_shell_join({QStringLiteral("up"), QStringLiteral("-d"), QStringLiteral("it's")}),
                 QStringLiteral("'up' '-d' 'it'\\''s'"));
    }
};

QTEST_GUILESS_MAIN(QuotingTest)
#include "tst_quoting.moc"
