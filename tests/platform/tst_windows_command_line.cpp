/*
 * Table-driven tests of windows_command_line and split_windows_command_line. In the first table
 * each row is joined and must split back to the very same list. The second table holds lines
 * written by other programs and the arguments the splitter must give for them.
 */
#include "platform/windows_command_line.h"

#include <QtTest>

using namespace tarnis;

class WindowsCommandLineTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void joins_by_the_windows_rules_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("line");
        QTest::newRow("nothing") << QStringList() << "";
        QTest::newRow("plain words") << QStringList{"-NoProfile", "-File", "C:\\a.ps1"}
                                     << "-NoProfile -File C:\\a.ps1";
        // An empty argument must become a quoted pair, or it would vanish on splitting.
        QTest::newRow("empty argument") << QStringList{"-Name", ""} << "-Name \"\"";
        QTest::newRow("blank") << QStringList{"C:\\Program Files\\x.ps1"} << "\"C:\\Program Files\\x.ps1\"";
        QTest::newRow("tab") << QStringList{"a\tb"} << "\"a\tb\"";
        // A quote in a word without blanks is escaped with a backslash, and the word is not
        // wrapped in quotes.
        QTest::newRow("embedded quote") << QStringList{"say\"hi"} << "say\\\"hi";
        QTest::newRow("quote with blank") << QStringList{"say \"hi\""} << "\"say \\\"hi\\\"\"";
        // The argument a\\"b doubles its two backslashes to four and adds one to escape the quote,
        // giving a, five backslashes, the quote and b.
        QTest::newRow("backslashes before a quote") << QStringList{"a\\\\\"b"} << "a\\\\\\\\\\\"b";
        // Without enclosing quotes a trailing backslash precedes nothing special, so it is left as
        // is.
        QTest::newRow("trailing backslash, unquoted") << QStringList{"C:\\dir\\"} << "C:\\dir\\";
        // Inside quotes the trailing backslash is doubled so it cannot escape the closing quote.
        QTest::newRow("trailing backslash, quoted") << QStringList{"C:\\my dir\\"} << "\"C:\\my dir\\\\\"";
        QTest::newRow("two trailing backslashes, quoted") << QStringList{"a b\\\\"} << "\"a b\\\\\\\\\"";
        // Backslashes that precede no quote stay single even inside quotes.
        QTest::newRow("backslashes inside stay single")
            << QStringList{"\\\\server\\share x"} << "\"\\\\server\\share x\"";
        QTest::newRow("lone quote") << QStringList{"\""} << "\\\"";
        QTest::newRow("shutdown comment") << QStringList{"/c", "Tarnis prerequisite installation"}
                                          << "/c \"Tarnis prerequisite installation\"";
    }
    void joins_by_the_windows_rules() {
        QFETCH(QStringList, args);
        QFETCH(QString, line);
        // The join must match the expected line, and the split must return the original list, so
        // both directions are checked on every row.
        QCOMPARE(windows_command_line(args), line);
        // CommandLineToArgvW gives back exactly the arguments.
        QCOMPARE(split_windows_command_line(line), args);
    }

    void splits_what_others_write_data() {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QStringList>("args");
        QTest::newRow("runs of blanks") << "  a \t b  " << QStringList{"a", "b"};
        QTest::newRow("quotes inside a word") << "a\"b c\"d" << QStringList{"ab cd"};
        // Three backslashes before a quote give one backslash and a literal quote.
        QTest::newRow("odd backslashes escape the quote") << "a\\\\\\\"b" << QStringList{"a\\\"b"};
        // Two backslashes before a quote give one backslash, and the quote opens a quoted span
        // that keeps the blank.
        QTest::newRow("even backslashes open quotes") << "a\\\\\"b c\"" << QStringList{"a\\b c"};
        // A doubled quote inside quotes yields one literal quote.
        QTest::newRow("doubled quote inside quotes") << "\"a\"\"b\"" << QStringList{"a\"b"};
        QTest::newRow("unclosed quote runs to the end") << "\"a b" << QStringList{"a b"};
    }
    void splits_what_others_write() {
        QFETCH(QString, line);
        QFETCH(QStringList, args);
        QCOMPARE(split_windows_command_line(line), args);
    }
};

QTEST_GUILESS_MAIN(WindowsCommandLineTest)
#include "tst_windows_command_line.moc"
