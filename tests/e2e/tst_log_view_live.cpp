// The window's live log against a real Docker Engine and Compose v2 (the private engine of
// tests/e2e/docker-sandbox with the stand-in images): the stand-in stack is started from a copy of
// the release's deploy folder, the window shows one service's logs, and incremental refreshes every
// second bring the stand-ins' heartbeat lines into the view, each exactly once and newest first.

#include "app/log_view.h"
#include "app/main_window.h"
#include "backends/linux_docker_compose.h"
#include "support/e2e_support.h"
#include "support/local_updates.h"
#include "support/main_window_probe.h"
#include "support/test_support.h"
#include "support/test_timing.h"

#include <QComboBox>
#include <QDir>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTextBlock>
#include <QtTest>

using namespace tarnis;
using namespace tarnis::test;

namespace {

const QString PROJECT = QStringLiteral("tarnis-e2e-log-view");
const QString DEPLOY_SOURCE = SOURCE_DIR + QStringLiteral("/release/Release/Tarnis-Deploy");
// The stand-ins write a heartbeat every 10 seconds.
constexpr int HEARTBEATS_TIMEOUT_MS = 90'000;

// The heartbeat numbers of the api stand-in in the lines, in their order.
QList<int> heartbeats(const QStringList& lines) {
    static const QRegularExpression beat(QStringLiteral("tarnis-api [^:]*: heartbeat (\\d+)$"));
    QList<int> numbers;
    for (const QString& line : lines) {
        if (const QRegularExpressionMatch match = beat.match(line); match.hasMatch()) {
            numbers << match.captured(1).toInt();
        }
    }
    return numbers;
}

} // namespace

class LogViewLiveTest : public QObject {
    Q_OBJECT

    ScopedEnv _env;
    QTemporaryDir _root;
    QString _deploy_dir;
    bool _touched_engine = false;

    AppConfig config() const {
        AppConfig config = AppConfig::defaults();
        config.compose_project_dir = _deploy_dir + QStringLiteral("/docker");
        config.compose_file = QStringLiteral("docker-compose.yml");
        config.scripts_dir = _deploy_dir + QStringLiteral("/scripts");
        config.deploy_dir = _deploy_dir;
        config.hollowmark_root = _root.path();
        config.auto_start_stack_on_launch = false;
        return config;
    }

    void remove_project() const { remove_compose_project(_deploy_dir + QStringLiteral("/docker")); }

private Q_SLOTS:
    void initTestCase() {
        QString why;
        if (enter_sandbox(_env, PROJECT, &why).isEmpty()) {
            QSKIP(qPrintable(sandbox_missing(why)));
        }
        QVERIFY(_root.isValid());
        const QString guarded = install_systemctl_guard(_root.path(), _env);
        QVERIFY2(guarded.isEmpty(), qPrintable(guarded));
        const QString missing = missing_standin_image(read_standin_table());
        QVERIFY2(missing.isEmpty(), qPrintable(missing));

        _deploy_dir = _root.filePath(QStringLiteral("Tarnis-Deploy"));
        QVERIFY(copy_tree(DEPLOY_SOURCE, _deploy_dir));
        QVERIFY(QDir().mkpath(_root.filePath(QStringLiteral("state"))));
        QVERIFY(QDir().mkpath(_root.filePath(QStringLiteral("media"))));
        _env.set("TARNIS_WEB_PORT_PUBLIC", QString::number(free_port()));
        _env.set("TARNIS_MONGO_PORT_PUBLIC", QString::number(free_port()));

        _touched_engine = true;
        remove_project();
        const QString others = stack_containers_in_engine();
        QVERIFY2(others.isEmpty(), qPrintable(others));
        LinuxDockerCompose backend(config());
        const CommandResult up = backend.up();
        QVERIFY2(up.ok, qPrintable(up.stderr_text.right(4000) + up.stdout_text.right(4000)));
    }

    void cleanupTestCase() {
        if (_touched_engine) {
            LinuxDockerCompose(config()).down();
            remove_project();
        }
    }

    void heartbeats_arrive_once_each_over_several_refreshes() {
        MainWindow window(test::with_local_update_server(config()), MainWindow::Options{});
        MainWindowProbe probe(window);
        QComboBox* source = probe.log_source_combo();
        source->setCurrentIndex(source->findText(QStringLiteral("api")));
        QTRY_VERIFY_WITH_TIMEOUT(probe.log_view()->toPlainText().contains(QStringLiteral(": ready")),
                                 scaled_ms(60'000));
        const QList<int> first = heartbeats(probe.log_view()->lines_oldest_first());
        const int start = first.isEmpty() ? 0 : first.last();

        // Incremental refreshes every second, as the log timer would run them (it waits at least 5 s).
        int refreshes = 0;
        QTimer timer;
        connect(&timer, &QTimer::timeout, &window, [&] {
            probe.refresh_logs(false);
            refreshes += probe.is_refreshing_logs() ? 1 : 0;
        });
        timer.start(1000);
        QTRY_VERIFY_WITH_TIMEOUT(heartbeats(probe.log_view()->lines_oldest_first()).contains(start + 3),
                                 scaled_ms(HEARTBEATS_TIMEOUT_MS));
        timer.stop();
        TARNIS_TRY_VERIFY(!probe.is_refreshing_logs());
        QVERIFY2(refreshes >= 10, qPrintable(QString::number(refreshes)));

        const QStringList lines = probe.log_view()->lines_oldest_first();
        const QSet<QString> distinct(lines.cbegin(), lines.cend());
        QVERIFY2(distinct.size() == lines.size(), qPrintable(lines.join(QLatin1Char('\n'))));
        // Oldest first, each heartbeat since the first load exactly once and in order.
        const QList<int> numbers = heartbeats(lines);
        const QList<int> since_start = numbers.mid(numbers.indexOf(start + 1));
        QVERIFY2(since_start.mid(0, 3) == QList<int>({start + 1, start + 2, start + 3}),
                 qPrintable(lines.join(QLatin1Char('\n'))));
        QVERIFY(std::is_sorted(numbers.cbegin(), numbers.cend()));
        // The view shows them newest first.
        QVERIFY(probe.log_view()->document()->firstBlock().text() == lines.last());
        QCOMPARE(probe.log_lines_chronological(), lines);
    }
};

QTEST_MAIN(LogViewLiveTest)
#include "tst_log_view_live.moc"
