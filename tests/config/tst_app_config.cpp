/*
 * Tests the settings file kept under XDG_CONFIG_HOME, with init giving each test a fresh temporary
 * folder for it. A first load creates the file from the example. Later loads rewrite it only when
 * they drop defaults, trim values, add the access switches or normalise encoding, and otherwise
 * leave it byte-identical. Other tests cover how loaded values are converted, how broken files
 * fail with a position while staying untouched, how saving merges keys in order and keeps the old
 * file when writing fails, and that the example files match the setting table. Release zip
 * resolution and the image tag grammar are checked at the end.
 */
#include "config/app_config.h"
#include "config/constants.h"
#include "config/paths.h"
#include "support/test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QTemporaryDir>
#include <QtTest>

using namespace tarnis;
using tarnis::test::read_bytes;
using tarnis::test::write_bytes;

class AppConfigTest : public QObject {
    Q_OBJECT

private:
    // Created in init and deleted in cleanup, with _env deleted before _dir, the reverse of
    // creation order.
    QTemporaryDir* _dir = nullptr;
    tarnis::test::ScopedEnv* _env = nullptr;

    QString config_file() const { return config_path(); }

private Q_SLOTS:
    void init() {
        _dir = new QTemporaryDir();
        _env = new tarnis::test::ScopedEnv("XDG_CONFIG_HOME", _dir->path());
    }
    void cleanup() {
        delete _env;
        delete _dir;
    }

    void config_lives_under_xdg_config_home() {
        // The inner ScopedEnv holds XDG_CONFIG_HOME empty until the end of this test, and
        // config_path then falls back to ~/.config.
        QCOMPARE(config_path(), _dir->path() + QStringLiteral("/Hollowmark/TarnisManager/config.json"));
        tarnis::test::ScopedEnv empty("XDG_CONFIG_HOME", QString());
        QCOMPARE(config_path(), QDir::homePath() + QStringLiteral("/.config/Hollowmark/TarnisManager/config.json"));
    }

    void missing_file_is_created_from_the_example_and_migrated() {
        QVERIFY(!QFileInfo::exists(config_file()));
        JsonFileError error;
        const auto config = load_config(&error);
        QVERIFY2(config.has_value(), qPrintable(error.describe()));
        // The example must exist and must not yet contain the access switches, otherwise the
        // expected text built below would contain them twice.
        QByteArray expected = read_bytes(example_config_path());
        QVERIFY(!expected.isEmpty());
        QVERIFY(!expected.contains("remote_mobile_access_enabled"));
        // The two access keys are appended after the example's own keys.
        expected.chop(3); // "\n}\n"
        // Both switches are written false here, because the example does not turn the remote
        // gateway on.
        expected += ",\n  \"remote_mobile_access_enabled\": false,\n  \"remote_browser_access_enabled\": false\n}\n";
        QCOMPARE(read_bytes(config_file()), expected);
        QCOMPARE(config->compose_project_dir, default_compose_project_dir());
        QCOMPARE(config->app_version, APP_VERSION);
    }

    // An empty expected value means the load must leave the stored bytes unchanged. Every other
    // row shows the exact rewrite, and each ends with the two access switches. access.trimmed()
    // drops the leading indent so the same pair fits into the one-line stored texts.
    void load_rewrites_the_file_data() {
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<QByteArray>("expected"); // empty: the file is not touched

        const QByteArray access = "  \"remote_mobile_access_enabled\": false,\n  \"remote_browser_access_enabled\": false";
        // " beta " trims to beta, which equals the default channel, so the key is removed
        // entirely.
        QTest::newRow("channel equal to the default after trimming")
            << QByteArray("{\"update_channel\": \" beta \", " + access.trimmed() + "}")
            << QByteArray("{\n" + access + "\n}\n");
        QTest::newRow("empty component_versions removed")
            << QByteArray("{\"component_versions\": {}, " + access.trimmed() + "}") << QByteArray("{\n" + access + "\n}\n");
        QTest::newRow("component version equal to the default removed")
            << QByteArray("{\"component_versions\": {\"api\": \"0.9.5-beta.1\"}, " + access.trimmed() + "}")
            << QByteArray("{\n" + access + "\n}\n");
        QTest::newRow("component version trimmed in place")
            << QByteArray("{\"component_versions\": {\"api\": \" 1.2.3 \"}, " + access.trimmed() + "}")
            << QByteArray("{\n  \"component_versions\": {\n    \"api\": \"1.2.3\"\n  },\n" + access + "\n}\n");
        // Only api's 1.4.0 survives. web's latest, the mongo entry, the ingestion tag starting
        // with a hyphen and the 129-character remote-agent tag are all dropped.
        QTest::newRow("pinned tags keep only valid overrides of the five components")
            << QByteArray("{\"stack_image_tags\": {\"api\": \"1.4.0\", \"web\": \"latest\", \"mongo\": \"7\", "
                          "\"ingestion\": \"-bad\", \"remote-agent\": \"" + QByteArray(129, 'a') + "\"}, " +
                          access.trimmed() + "}")
            << QByteArray("{\n  \"stack_image_tags\": {\n    \"api\": \"1.4.0\"\n  },\n" + access + "\n}\n");
        QTest::newRow("stored app_version removed")
            << QByteArray("{\"app_version\": \"0.1\", " + access.trimmed() + "}") << QByteArray("{\n" + access + "\n}\n");
        // The gateway is on, so the added access switches follow it and are written true instead
        // of false.
        QTest::newRow("remote on without access keys")
            << QByteArray("{\"remote_gateway_enabled\": true}")
            << QByteArray("{\n  \"remote_gateway_enabled\": true,\n  \"remote_mobile_access_enabled\": true,\n"
                          "  \"remote_browser_access_enabled\": true\n}\n");
        QTest::newRow("top level array becomes an object") << QByteArray("[1, 2]") << QByteArray("{\n" + access + "\n}\n");
        QTest::newRow("byte-order mark dropped, umlaut unescaped")
            << QByteArray("\xEF\xBB\xBF{\"backup_root\": \"/srv/B\\u00fccher\"}")
            << QByteArray("{\n  \"backup_root\": \"/srv/B\xC3\xBC" "cher\",\n" + access + "\n}\n");
        // The access switches are already present and nothing equals a default, so the file is
        // left exactly as stored.
        QTest::newRow("nothing to change") << QByteArray("{\"a\": 1, " + access.trimmed() + "}") << QByteArray();
        // update_channel beta equals the default and is removed. zeta and alpha keep their
        // relative order, the appended switches go last, and nested values are indented two spaces
        // per level.
        QTest::newRow("unknown keys keep their place")
            << QByteArray("{\"zeta\": [1, {\"x\": null}], \"update_channel\": \"beta\", \"alpha\": \"\xC3\xA9\"}")
            << QByteArray("{\n  \"zeta\": [\n    1,\n    {\n      \"x\": null\n    }\n  ],\n  \"alpha\": \"\xC3\xA9\",\n" +
                          access + "\n}\n");
    }

    void load_rewrites_the_file() {
        QFETCH(QByteArray, stored);
        QFETCH(QByteArray, expected);
        write_bytes(config_file(), stored);
        JsonFileError error;
        QVERIFY2(load_config(&error).has_value(), qPrintable(error.describe()));
        QCOMPARE(read_bytes(config_file()), expected.isEmpty() ? stored : expected);
    }

    // Examples of conversion on load. Negative retention clamps to 0. Numbers truncate toward zero
    // (12.9 to 12, -3.7 to -3), and digit text parses as a number. For switches, empty text, 0 and
    // an empty list read as false, while any non-empty text, even no, reads as true. Text values
    // are kept untrimmed.
    void values_are_converted_data() {
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QVariant>("expected");
        QTest::newRow("retention negative reads as 0") << QByteArray("{\"backup_retention_days\": -5}")
                                                        << "backup_retention_days" << QVariant(0);
        QTest::newRow("float truncated") << QByteArray("{\"log_tail_lines\": 12.9}") << "log_tail_lines" << QVariant(12);
        QTest::newRow("negative float toward zero") << QByteArray("{\"refresh_interval_ms\": -3.7}")
                                                     << "refresh_interval_ms" << QVariant(-3);
        QTest::newRow("digit text accepted") << QByteArray("{\"script_timeout_sec\": \"42\"}") << "script_timeout_sec"
                                             << QVariant(42);
        QTest::newRow("empty text is false") << QByteArray("{\"update_check_on_start\": \"\"}") << "update_check_on_start"
                                             << QVariant(false);
        QTest::newRow("zero is false") << QByteArray("{\"auto_start_wsl_docker\": 0}") << "auto_start_wsl_docker"
                                       << QVariant(false);
        QTest::newRow("empty list is false") << QByteArray("{\"remote_gateway_require_tls\": []}")
                                             << "remote_gateway_require_tls" << QVariant(false);
        QTest::newRow("text is true") << QByteArray("{\"auto_start_stack_on_launch\": \"no\"}")
                                      << "auto_start_stack_on_launch" << QVariant(true);
        QTest::newRow("text keys not trimmed") << QByteArray("{\"web_url\": \" http://x \"}") << "web_url"
                                               << QVariant(QStringLiteral(" http://x "));
        // Qt's plain UTF-8 conversion would drop the character as a byte-order mark; only the file's
        // own mark is skipped.
        QTest::newRow("leading U+FEFF of a text kept")
            << QByteArray("\xEF\xBB\xBF{\"web_url\": \"\xEF\xBB\xBFhttp://x\"}") << "web_url"
            << QVariant(QString(QChar(0xFEFF)) + QStringLiteral("http://x"));
        QTest::newRow("public URL of only U+FEFF is not empty")
            << QByteArray("{\"remote_gateway_enabled\": true, \"remote_gateway_public_url\": \"\\uFEFF\"}")
            << "remote_gateway_public_url" << QVariant(QString(QChar(0xFEFF)));
        // A tag that breaks the grammar is ignored, and the component loads with latest.
        QTest::newRow("invalid pinned tag loads as latest")
            << QByteArray("{\"stack_image_tags\": {\"web\": \"-x\"}}") << "tag:web" << QVariant(QStringLiteral("latest"));
        QTest::newRow("pinned tag trimmed") << QByteArray("{\"stack_image_tags\": {\"web\": \" 2.0 \"}}") << "tag:web"
                                            << QVariant(QStringLiteral("2.0"));
        // Both the unknown key and its value are trimmed, so " extra " with " 3 " loads as extra
        // with 3.
        QTest::newRow("component version of unknown key kept")
            << QByteArray("{\"component_versions\": {\" extra \": \" 3 \"}}") << "version:extra"
            << QVariant(QStringLiteral("3"));
        // A component_versions value that is not an object is ignored as a whole, so api keeps
        // APP_VERSION.
        QTest::newRow("map that is not a map ignored") << QByteArray("{\"component_versions\": \"x\"}")
                                                       << "version:api" << QVariant(APP_VERSION);
        QTest::newRow("access switch follows the gateway switch")
            << QByteArray("{\"remote_gateway_enabled\": 1}") << "remote_browser_access_enabled" << QVariant(true);
    }

    void values_are_converted() {
        QFETCH(QByteArray, stored);
        QFETCH(QString, field);
        QFETCH(QVariant, expected);
        write_bytes(config_file(), stored);
        JsonFileError error;
        const auto config = load_config(&error);
        QVERIFY2(config.has_value(), qPrintable(error.describe()));
        // Maps each row's field name to the loaded value. The contains check below fails a row
        // whose name is not listed, instead of comparing against an empty QVariant.
        const QMap<QString, QVariant> fields = {
            {"backup_retention_days", config->backup_retention_days},
            {"log_tail_lines", config->log_tail_lines},
            {"refresh_interval_ms", config->refresh_interval_ms},
            {"script_timeout_sec", config->script_timeout_sec},
            {"update_check_on_start", config->update_check_on_start},
            {"auto_start_wsl_docker", config->auto_start_wsl_docker},
            {"remote_gateway_require_tls", config->remote_gateway_require_tls},
            {"auto_start_stack_on_launch", config->auto_start_stack_on_launch},
            {"web_url", config->web_url},
            {"remote_gateway_public_url", config->remote_gateway_public_url},
            {"tag:web", config->stack_image_tags.value("web")},
            {"version:extra", config->component_versions.value("extra")},
            {"version:api", config->component_versions.value("api")},
            {"remote_browser_access_enabled", config->remote_browser_access_enabled},
        };
        QVERIFY(fields.contains(field));
        QCOMPARE(fields.value(field), expected);
    }

    void broken_files_fail_and_stay_untouched_data() {
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<int>("line");
        QTest::addColumn<int>("column");
        QTest::addColumn<QString>("mentions");
        QTest::newRow("syntax error on line 3") << QByteArray("{\n  \"a\": 1,\n  \"b\": ,\n}\n") << 3 << 8 << "invalid JSON";
        QTest::newRow("truncated") << QByteArray("{\"a\": ") << 1 << 6 << "invalid JSON";
        QTest::newRow("integer that is text") << QByteArray("{\"log_tail_lines\": \"many\"}") << 0 << 0
                                              << "log_tail_lines";
        QTest::newRow("integer out of range") << QByteArray("{\"refresh_interval_ms\": 1e20}") << 0 << 0
                                              << "refresh_interval_ms";
        QTest::newRow("text that is an object") << QByteArray("{\"web_url\": {}}") << 0 << 0 << "web_url";
        QTest::newRow("invalid UTF-8") << QByteArray("{\"web_url\": \"\xFF\"}") << 1 << 14 << "invalid JSON";
    }

    void broken_files_fail_and_stay_untouched() {
        QFETCH(QByteArray, stored);
        QFETCH(int, line);
        QFETCH(int, column);
        QFETCH(QString, mentions);
        write_bytes(config_file(), stored);
        JsonFileError error;
        QVERIFY(!load_config(&error).has_value());
        QCOMPARE(error.path, config_file());
        QVERIFY2(error.message.contains(mentions), qPrintable(error.message));
        QCOMPARE(error.line, line);
        if (line > 0) {
            QCOMPARE(error.column, column);
            QVERIFY(error.describe().contains(QStringLiteral("line %1, column %2").arg(line).arg(column)));
        }
        QVERIFY(error.describe().contains(config_file()));
        QCOMPARE(read_bytes(config_file()), stored);
        // Only parse failures are checked for save; a file that parses but has a bad type is not
        // tried here.
        if (line > 0) {
            // Saving cannot merge into a file it cannot parse.
            QVERIFY(!save_config_values(OrderedJson{{"web_url", "x"}}, &error));
            QCOMPARE(read_bytes(config_file()), stored);
        }
    }

    // Stored keys keep their places and new keys are appended. null removes refresh_interval_ms
    // (stored) and mongo_image (never stored). The beta channel equals the default and removes the
    // stored stable, and api's latest tag is dropped as a default. After reloading, the removed
    // refresh interval reads as its default 5000.
    void save_merges_keys_in_order() {
        write_bytes(config_file(), "{\"web_url\": \"a\", \"keep\": true, \"refresh_interval_ms\": 9000, "
                                   "\"update_channel\": \"stable\"}");
        OrderedJson values = OrderedJson::object();
        // A null value removes the key, stored or not.
        values["refresh_interval_ms"] = nullptr;
        values["mongo_image"] = nullptr;
        values["update_channel"] = "beta";
        values["web_url"] = "http://h\xC3\xB6st:1";
        values["stack_image_tags"] = {{"api", "latest"}, {"web", "2.1.0"}};
        values["log_tail_lines"] = 50;
        JsonFileError error;
        QVERIFY2(save_config_values(values, &error), qPrintable(error.describe()));
        QCOMPARE(read_bytes(config_file()),
                 QByteArray("{\n  \"web_url\": \"http://h\xC3\xB6st:1\",\n  \"keep\": true,\n"
                            "  \"stack_image_tags\": {\n    \"web\": \"2.1.0\"\n  },\n  \"log_tail_lines\": 50\n}\n"));
        const auto config = load_config(&error);
        QVERIFY(config);
        QCOMPARE(config->stack_image_tags.value("web"), QStringLiteral("2.1.0"));
        QCOMPARE(config->stack_image_tags.value("api"), QStringLiteral("latest"));
        QCOMPARE(config->log_tail_lines, 50);
        QCOMPARE(config->refresh_interval_ms, 5000);
    }

    void failed_save_leaves_the_old_file() {
        const QByteArray stored = "{\"web_url\": \"old\"}";
        write_bytes(config_file(), stored);
        // The 64 KiB value makes the write large enough to fail on the small filled disk in the
        // root case.
        OrderedJson values{{"web_url", std::string(64 * 1024, 'x')}};
        bool saved = true;
        JsonFileError error;
        if (geteuid() != 0) {
            // Without write permission on the folder the save cannot create or replace the file.
            // Write permission is given back right after, so the temporary folder can be removed
            // in cleanup.
            QFile::setPermissions(config_dir(), QFileDevice::ReadOwner | QFileDevice::ExeOwner);
            saved = save_config_values(values, &error);
            QFile::setPermissions(config_dir(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        } else {
            // Root ignores folder permissions; a full disk makes the write fail instead.
            tarnis::test::TinyDisk disk(config_dir());
            if (!disk.mounted()) {
                QSKIP("cannot mount a small tmpfs here");
            }
            write_bytes(config_file(), stored);
            disk.fill();
            saved = save_config_values(values, &error);
            QCOMPARE(read_bytes(config_file()), stored);
            // Only the config and the filler are present, so the failed save left no temporary
            // file behind in the folder.
            QCOMPARE(QDir(config_dir()).entryList(QDir::Files | QDir::Hidden).size(), 2); // config + filler
        }
        QVERIFY(!saved);
        QVERIFY(!error.message.isEmpty());
        QCOMPARE(read_bytes(config_file()), stored);
    }

    void failed_save_into_a_file_instead_of_a_folder() {
        // Works as root too: the config folder's parent is a regular file, so nothing can be created.
        write_bytes(_dir->path() + QStringLiteral("/Hollowmark"), "not a folder");
        JsonFileError error;
        QVERIFY(!save_config_values(OrderedJson{{"web_url", "new"}}, &error));
        QVERIFY(!error.message.isEmpty());
        QVERIFY(!load_config(&error).has_value());
        QCOMPARE(read_bytes(_dir->path() + QStringLiteral("/Hollowmark")), QByteArray("not a folder"));
    }

    // Each platform has its own example file. native is true only for the one matching the
    // platform the tests run on.
    void example_files_name_declared_settings_with_their_defaults_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("native");
        QTest::newRow("Linux") << "config.linux.example.json" << is_linux();
        QTest::newRow("Windows") << "config.example.json" << !is_linux();
    }

    // Every key in each example must be in the setting table, and its JSON type must match its
    // setting kind. The file must load to exactly the defaults; for the other platform's example,
    // the five folder fields must differ from the defaults and are then copied over before the
    // comparison.
    void example_files_name_declared_settings_with_their_defaults() {
        QFETCH(QString, name);
        QFETCH(bool, native);
        JsonFileError error;
        const std::optional<OrderedJson> example =
            read_json_file(QFileInfo(example_config_path()).dir().filePath(name), &error);
        QVERIFY2(example.has_value() && example->is_object(), qPrintable(error.describe()));
        QHash<QString, SettingKind> kinds;
        for (const SettingInfo& setting : setting_table()) {
            kinds.insert(setting.key, setting.kind);
        }
        for (auto it = example->begin(); it != example->end(); ++it) {
            const QString key = QString::fromStdString(it.key());
            QVERIFY2(kinds.contains(key), qPrintable(key));
            bool typed = false;
            switch (kinds.value(key)) {
            case SettingKind::text:
            case SettingKind::fixed:
                typed = it->is_string();
                break;
            case SettingKind::integer:
            case SettingKind::count:
                typed = it->is_number_integer();
                break;
            case SettingKind::boolean:
                typed = it->is_boolean();
                break;
            case SettingKind::text_list:
                typed = it->is_array();
                break;
            case SettingKind::text_map:
            case SettingKind::image_tag_map:
                typed = it->is_object();
                break;
            }
            QVERIFY2(typed, qPrintable(key));
        }
        // The examples only spell out the defaults; nothing in them is pruned on the first load.
        OrderedJson pruned = *example;
        QVERIFY(!prune_default_values(pruned));
        std::optional<AppConfig> config = config_from_json(*example, name, &error);
        QVERIFY2(config.has_value(), qPrintable(error.describe()));
        AppConfig expected = AppConfig::defaults();
        if (!native) {
            // The folders are the other platform's defaults.
            for (QString AppConfig::*folder :
                 {&AppConfig::compose_project_dir, &AppConfig::scripts_dir, &AppConfig::backup_root,
                  &AppConfig::hollowmark_root, &AppConfig::deploy_dir}) {
                QVERIFY((*config).*folder != expected.*folder);
                expected.*folder = (*config).*folder;
            }
        }
        QVERIFY(*config == expected);
    }

    // A configured zip that does not exist resolves to the packaged Release.zip under assets. Once
    // the file exists, the configured path wins.
    void release_zip_resolution() {
        AppConfig config = AppConfig::defaults();
        config.release_zip_path = _dir->path() + QStringLiteral("/missing.zip");
        QCOMPARE(resolve_release_zip_path(config), packaged_release_zip_path());
        QVERIFY(packaged_release_zip_path().endsWith(QStringLiteral("/assets/Release.zip")));
        write_bytes(config.release_zip_path, "PK");
        QCOMPARE(resolve_release_zip_path(config), config.release_zip_path);
    }

    // Valid tags are 1 to 128 ASCII characters, starting with a letter, digit or underscore, never
    // a hyphen or period. Blanks, non-ASCII letters and a trailing line feed are rejected, so the
    // whole string must match.
    void image_tag_grammar_data() {
        QTest::addColumn<QString>("tag");
        QTest::addColumn<bool>("valid");
        QTest::newRow("semver") << "1.4.0" << true;
        QTest::newRow("underscore first") << "_x-1" << true;
        QTest::newRow("128 characters") << QString(128, QLatin1Char('a')) << true;
        QTest::newRow("129 characters") << QString(129, QLatin1Char('a')) << false;
        QTest::newRow("hyphen first") << "-1" << false;
        QTest::newRow("period first") << ".1" << false;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("blank inside") << "1 0" << false;
        QTest::newRow("non-ASCII letter") << QStringLiteral("\u00e9") << false;
        QTest::newRow("trailing line feed") << "1.0\n" << false;
    }

    void image_tag_grammar() {
        QFETCH(QString, tag);
        QFETCH(bool, valid);
        QCOMPARE(is_valid_stack_image_tag(tag), valid);
    }
};

QTEST_GUILESS_MAIN(AppConfigTest)
#include "tst_app_config.moc"
