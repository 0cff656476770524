// Terminal control sequences taken out of log lines, and the identity that the overlap between log
// fetches is found by.
#include "app/log_text.h"

#include <QtTest>

using namespace tarnis;

// Checks log_text's two functions: one strips terminal control sequences from a line, the other
// gives the identity used to compare lines between fetches.
class LogTextTest : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void terminal_controls_are_taken_out_data() {
        QTest::addColumn<QString>("line");
        QTest::addColumn<QString>("clean");
        // Takes UTF-16 literals, so characters such as "ü", "✓" and the C1 controls are passed
        // through exactly as written.
        const auto row = [](const char* name, const char16_t* line, const char16_t* clean) {
            QTest::newRow(name) << QString::fromUtf16(line) << QString::fromUtf16(clean);
        };
        row("plain text stays", u"api-1  | größe\tok ✓", u"api-1  | größe\tok ✓");
        row("erase line before the container", u"\u001b[2Kapi-1  | x", u"api-1  | x");
        row("colours around a word", u"\u001b[32mok\u001b[0m done", u"ok done");
        row("private parameters", u"\u001b[?25lhidden cursor\u001b[?25h", u"hidden cursor");
        row("cursor moves with two parameters", u"a\u001b[1;31Hb", u"ab");
        // An OSC sequence runs until BEL or ESC backslash. Its whole body is dropped, including a
        // link's address.
        row("title ended by BEL", u"\u001b]0;compose\atext", u"text");
        row("link ended by ESC backslash", u"see \u001b]8;;http://x/\u001b\\link\u001b]8;;\u001b\\ here",
            u"see link here");
        // With no terminator, everything after the OSC start is dropped.
        row("unterminated title hides the rest", u"before\u001b]0;title", u"before");
        row("charset designation", u"\u001b(Btext", u"text");
        row("two-character sequences", u"\u001b7saved\u001b8", u"saved");
        row("lone ESC at the end", u"text\u001b", u"text");
        row("lone ESC before another sequence", u"\u001b\u001b[2Kx", u"x");
        row("a sequence cut short at the end", u"x\u001b[2", u"x");
        // The CSI ends without "ü", and "ü" and the text after it are kept.
        row("a broken sequence keeps the text after it", u"\u001b[2ü rest", u"ü rest");
        // U+009B and U+009D are the one-character forms of CSI and OSC. U+009C ends the OSC like
        // ESC backslash does.
        row("one-character CSI", u"\u009b2Kx", u"x");
        row("one-character OSC ended by ST", u"\u009d0;t\u009cx", u"x");
        // Carriage return, BEL and DEL are removed, but line feeds are kept.
        row("carriage return, bell and DEL", u"a\rb\a\u007fc", u"abc");
        row("line feeds of a message of several lines stay", u"loaded.\n\nreason\u001b[0m", u"loaded.\n\nreason");
        row("only controls", u"\u001b[2K\u001b[0m", u"");
    }

    void terminal_controls_are_taken_out() {
        QFETCH(QString, line);
        QFETCH(QString, clean);
        QCOMPARE(strip_terminal_controls(line), clean);
    }

    void identity_ignores_controls_and_compose_padding_data() {
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b");
        QTest::addColumn<bool>("same");
        // Spaces between a one-word container name and the first bar do not count, nor does an
        // erase-line prefix. Everything else does: the container, the message, spaces after the
        // bar, whitespace in lines without a bar, a name of several words, and padding before a
        // later bar.
        QTest::newRow("wider padding") << "api-1    | x"
                                       << "api-1      | x" << true;
        QTest::newRow("erase line and padding") << "\x1b[2Kapi-1 | x"
                                                << "api-1            | x" << true;
        QTest::newRow("another message") << "api-1  | x"
                                         << "api-1  | y" << false;
        QTest::newRow("another container") << "api-1  | x"
                                           << "web-1  | x" << false;
        QTest::newRow("spaces after the bar count") << "api-1 |  x"
                                                    << "api-1 | x" << false;
        QTest::newRow("no bar") << "plain  line"
                                << "plain line" << false;
        QTest::newRow("a prefix of words is no container name") << "a b  | c"
                                                                << "a b | c" << false;
        QTest::newRow("only the first bar") << "api-1 | a  | b"
                                            << "api-1 | a | b" << false;
    }

    void identity_ignores_controls_and_compose_padding() {
        QFETCH(QString, a);
        QFETCH(QString, b);
        QFETCH(bool, same);
        // Only equality of the two identities is checked, not their form.
        QCOMPARE(log_line_identity(a) == log_line_identity(b), same);
    }
};

QTEST_MAIN(LogTextTest)
#include "tst_log_text.moc"
