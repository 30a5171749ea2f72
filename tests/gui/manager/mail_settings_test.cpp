// The mail settings dialog on the offscreen platform, over a real working
// folder: the TLS state off, on after each choice and off again (a bad
// certificate told with the library's text), a DKIM key made through the
// dialog, listed and its record copied to the clipboard, the settings with
// their sources saved into zelkomail.conf (a bad value refused and kept for
// fixing), the DNS check's lines shown once the worker is done, and the
// window's menu opening it on the mail server's folder.
//
// The self-signed choice names this machine and the DNS check asks a DNS
// server: both run only inside the isolation harness.
#include <QClipboard>
#include <QGuiApplication>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "mailserver/context/mail_limits.h"
#include "mailserver/dkim/dkim_keys.h"
#include "mailserver/tls/tls_files.h"
#include "manager/gui/mail_settings_dialog.h"
#include "tests/gui/manager/window_support.h"
#include "tests/support/scoped_env.h"

using zelko::Answer;
using zelko::MailSettingsDialog;
using zelko::ScriptedOperator;
namespace mail = zelko::mail;
namespace fs = std::filesystem;

namespace {

constexpr int kWorkWaitMs = 60000;  // RSA keys under the sanitizers

#define REQUIRE_ISOLATION()                                                         \
  do {                                                                              \
    if (qEnvironmentVariable("ZELKO_ISOLATED") != "1")                              \
      QSKIP("needs the isolation harness (scripts/isolate.sh): it resolves names"); \
  } while (false)

std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void Write(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// The row of a setting in the dialog's table.
int SettingRow(MailSettingsDialog& dialog, const QString& name) {
  for (int row = 0; row < dialog.settingsTable()->rowCount(); ++row)
    if (dialog.settingsTable()->item(row, MailSettingsDialog::kSettingName)->text() == name) return row;
  return -1;
}

QString Setting(MailSettingsDialog& dialog, const QString& name, int column) {
  return dialog.settingsTable()->item(SettingRow(dialog, name), column)->text();
}

void Edit(MailSettingsDialog& dialog, const QString& name, const QString& value) {
  dialog.settingsTable()->item(SettingRow(dialog, name), MailSettingsDialog::kSettingValue)->setText(value);
}

// A working folder as the manager keeps it.
struct Folder {
  QTemporaryDir dir;
  std::string path = dir.path().toStdString();
  Folder() { fs::permissions(path, fs::perms::owner_all, fs::perm_options::replace); }
};

}  // namespace

class MailSettingsTest : public QObject {
  Q_OBJECT

 private slots:
  void tlsTurnsOnWithEachChoiceAndOffAgain() {
    REQUIRE_ISOLATION();
    Folder folder;
    Folder other;  // the operator's own certificate, made elsewhere
    QCOMPARE(mail::MakeSelfSignedTls(other.path, "mail.example.test"), std::string());
    const mail::TlsFiles own = mail::TlsFilesOf(other.path);
    const mail::TlsFiles files = mail::TlsFilesOf(folder.path);
    ScriptedOperator op;
    MailSettingsDialog dialog(op, folder.path);
    QSignalSpy acted(&dialog, &MailSettingsDialog::acted);
    QVERIFY(dialog.tlsState()->text().startsWith("off"));
    QVERIFY(!dialog.tlsOffButton()->isEnabled());

    QTest::mouseClick(dialog.selfSignedButton(), Qt::LeftButton);
    QVERIFY(acted.wait(kWorkWaitMs));
    QCOMPARE(dialog.tlsState()->text(), QString("on (STARTTLS offered to clients)"));
    QVERIFY(dialog.tlsSubject()->text().startsWith("CN = "));
    QVERIFY(dialog.statusLabel()->text().startsWith("Made a key and a self-signed certificate for "));
    QVERIFY(op.Shown().empty());
    QCOMPARE(fs::status(files.key).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    // A key that is no key: the library's words, nothing changed.
    const std::string notAKey = (fs::path(other.path) / "not-a-key.pem").string();
    Write(notAKey, "-----BEGIN PRIVATE KEY-----\nnothing\n-----END PRIVATE KEY-----\n");
    dialog.SetFileChooser([&, answers = std::deque<std::string>{own.certificate, notAKey}](const QString&) mutable {
      const std::string path = answers.front();
      answers.pop_front();
      return std::optional<QString>(QString::fromStdString(path));
    });
    const std::string selfSigned = Read(files.certificate);
    QTest::mouseClick(dialog.ownCertificateButton(), Qt::LeftButton);
    QVERIFY(acted.wait(kWorkWaitMs));
    QCOMPARE(op.Shown().size(), 1u);
    QVERIFY(!op.Shown()[0].empty());
    QCOMPARE(Read(files.certificate), selfSigned);

    dialog.SetFileChooser([&, answers = std::deque<std::string>{own.certificate, own.key}](const QString&) mutable {
      const std::string path = answers.front();
      answers.pop_front();
      return std::optional<QString>(QString::fromStdString(path));
    });
    QTest::mouseClick(dialog.ownCertificateButton(), Qt::LeftButton);
    QVERIFY(acted.wait(kWorkWaitMs));
    QCOMPARE(dialog.tlsSubject()->text(), QString("CN = mail.example.test"));
    QCOMPARE(Read(files.certificate), Read(own.certificate));

    // The certificate in use is replaced only when the operator says so;
    // turning TLS off is asked too.
    op.Clear();
    QTest::mouseClick(dialog.selfSignedButton(), Qt::LeftButton);
    QTest::mouseClick(dialog.tlsOffButton(), Qt::LeftButton);
    QCOMPARE(op.Asked().size(), 2u);
    QCOMPARE(acted.count(), 3);
    QCOMPARE(Read(files.certificate), Read(own.certificate));
    op.QueueAnswer(Answer::Yes);
    QTest::mouseClick(dialog.tlsOffButton(), Qt::LeftButton);
    QVERIFY(acted.wait(kWorkWaitMs));
    QVERIFY(dialog.tlsState()->text().startsWith("off"));
    QVERIFY(!fs::exists(files.certificate) && !fs::exists(files.key));
    QVERIFY(!dialog.tlsOffButton()->isEnabled());
  }

  void dkimKeyMadeListedAndItsRecordCopied() {
    Folder folder;
    ScriptedOperator op;
    MailSettingsDialog dialog(op, folder.path);
    QSignalSpy acted(&dialog, &MailSettingsDialog::acted);
    QCOMPARE(dialog.keyTable()->rowCount(), 0);
    QVERIFY(!dialog.copyRecordButton()->isEnabled());

    MailSettingsDialog::KeyRequest request{"Example.ORG", ""};
    dialog.SetKeyAsker([&] { return std::optional<MailSettingsDialog::KeyRequest>(request); });
    QTest::mouseClick(dialog.newKeyButton(), Qt::LeftButton);
    QVERIFY(acted.wait(kWorkWaitMs));
    QVERIFY(op.Shown().empty());
    const std::vector<mail::DkimKeyInfo> keys = mail::ListDkimKeys(folder.path);
    QCOMPARE(keys.size(), 1u);
    QCOMPARE(dialog.keyTable()->rowCount(), 1);
    QCOMPARE(dialog.keyTable()->item(0, MailSettingsDialog::kKeyDomain)->text(), QString("example.org"));
    QCOMPARE(dialog.keyTable()->item(0, MailSettingsDialog::kKeySelector)->text(),
             QString::fromStdString(keys[0].selector));
    QCOMPARE(dialog.domainField()->text(), QString("example.org"));  // proposed for the DNS check

    // The new key's row is selected; its whole record goes to the clipboard.
    QVERIFY(dialog.copyRecordButton()->isEnabled());
    QGuiApplication::clipboard()->clear();
    QTest::mouseClick(dialog.copyRecordButton(), Qt::LeftButton);
    QCOMPARE(QGuiApplication::clipboard()->text(), QString::fromStdString(mail::DkimRecordText(keys[0])));
    QVERIFY(QGuiApplication::clipboard()->text().contains("._domainkey.example.org TXT \"v=DKIM1; k=rsa; p="));

    // A domain that has a key is asked about; a bad one is refused with the
    // library's words.
    request = {"example.org", "second"};
    QTest::mouseClick(dialog.newKeyButton(), Qt::LeftButton);
    QCOMPARE(op.Asked().size(), 1u);
    request = {"not a domain", ""};
    QTest::mouseClick(dialog.newKeyButton(), Qt::LeftButton);
    QVERIFY(acted.wait(kWorkWaitMs));
    QCOMPARE(op.Shown().size(), 2u);  // the question, then the refusal
    QCOMPARE(dialog.keyTable()->rowCount(), 1);
    QCOMPARE(mail::ListDkimKeys(folder.path)[0].selector, keys[0].selector);
    QVERIFY(!dialog.activateKeyButton()->isEnabled());  // the key signs already

    // A second key, when asked for, waits beside the first, which signs
    // until the waiting key is activated.
    op.QueueAnswer(Answer::Yes);
    request = {"example.org", "second"};
    QTest::mouseClick(dialog.newKeyButton(), Qt::LeftButton);
    QVERIFY(acted.wait(kWorkWaitMs));
    QCOMPARE(dialog.keyTable()->rowCount(), 2);
    QCOMPARE(dialog.keyTable()->item(1, MailSettingsDialog::kKeySelector)->text(), QString("second (waiting)"));
    QCOMPARE(mail::DkimKeyFor(folder.path, "example.org")->selector, keys[0].selector);
    dialog.keyTable()->selectRow(1);
    QVERIFY(dialog.activateKeyButton()->isEnabled());
    op.QueueAnswer(Answer::Yes);
    QTest::mouseClick(dialog.activateKeyButton(), Qt::LeftButton);
    QVERIFY(acted.wait(kWorkWaitMs));
    QCOMPARE(mail::DkimKeyFor(folder.path, "example.org")->selector, std::string("second"));
    QCOMPARE(dialog.keyTable()->rowCount(), 1);
    QCOMPARE(dialog.keyTable()->item(0, MailSettingsDialog::kKeySelector)->text(), QString("second"));
    QVERIFY(!dialog.activateKeyButton()->isEnabled());

    // The selector that has a key is replaced only when the operator says so.
    request = {"example.org", "Second"};
    QTest::mouseClick(dialog.newKeyButton(), Qt::LeftButton);  // answered No
    QVERIFY(op.Shown().back().find("Replace it?") != std::string::npos);
    QCOMPARE(mail::DkimKeyFor(folder.path, "example.org")->publicKeyBase64,
             mail::ListDkimKeys(folder.path)[0].publicKeyBase64);
  }

  void settingsShowTheirSourceAndAreSaved() {
    std::deque<zelko::test::ScopedEnv> cleared;
    for (const mail::SettingName& setting : mail::MailSettingNames()) cleared.emplace_back(setting.name, std::nullopt);
    const zelko::test::ScopedEnv pacing("ZELKOMAIL_PACING", "off");
    Folder folder;
    const fs::path file = fs::path(folder.path) / mail::kSettingsFileName;
    Write(file, "# mine\nZELKOMAIL_MAX_RECIPIENTS=20\n");
    ScriptedOperator op;
    MailSettingsDialog dialog(op, folder.path);
    struct Case {
      const char* name;
      const char* value;
      const char* source;
    };
    const Case shown[] = {{"ZELKOMAIL_MAX_RECIPIENTS", "20", "file"},
                          {"ZELKOMAIL_PACING", "off", "environment"},
                          {"ZELKOMAIL_IDLE_TIMEOUT", "300", "default"}};
    QCOMPARE(dialog.settingsTable()->rowCount(), static_cast<int>(mail::MailSettingNames().size()));
    for (const Case& c : shown) {
      QCOMPARE(Setting(dialog, c.name, MailSettingsDialog::kSettingValue), QString(c.value));
      QCOMPARE(Setting(dialog, c.name, MailSettingsDialog::kSettingSource), QString(c.source));
    }
    QVERIFY(!dialog.saveButton()->isEnabled());

    Edit(dialog, "ZELKOMAIL_IDLE_TIMEOUT", " 60");
    QVERIFY(dialog.saveButton()->isEnabled());
    QTest::mouseClick(dialog.saveButton(), Qt::LeftButton);
    QCOMPARE(Read(file), std::string("# mine\nZELKOMAIL_MAX_RECIPIENTS=20\nZELKOMAIL_IDLE_TIMEOUT=60\n"));
    QCOMPARE(Setting(dialog, "ZELKOMAIL_IDLE_TIMEOUT", MailSettingsDialog::kSettingSource), QString("file"));
    QVERIFY(!dialog.saveButton()->isEnabled());
    QVERIFY(op.Shown().empty());

    // A bad value is refused as zelkomail would refuse it, and stays to be fixed.
    Edit(dialog, "ZELKOMAIL_MAX_RECIPIENTS", "0");
    QTest::mouseClick(dialog.saveButton(), Qt::LeftButton);
    QCOMPARE(op.Shown(), std::vector<std::string>{"ZELKOMAIL_MAX_RECIPIENTS is not a number from 1 to 1000000: \"0\""});
    QCOMPARE(Read(file), std::string("# mine\nZELKOMAIL_MAX_RECIPIENTS=20\nZELKOMAIL_IDLE_TIMEOUT=60\n"));
    QCOMPARE(Setting(dialog, "ZELKOMAIL_MAX_RECIPIENTS", MailSettingsDialog::kSettingValue), QString("0"));
    QVERIFY(dialog.saveButton()->isEnabled());

    // Written into the file, where the environment still wins over it.
    Edit(dialog, "ZELKOMAIL_MAX_RECIPIENTS", "30");
    Edit(dialog, "ZELKOMAIL_PACING", "on");
    QTest::mouseClick(dialog.saveButton(), Qt::LeftButton);
    QCOMPARE(Read(file),
             std::string("# mine\nZELKOMAIL_MAX_RECIPIENTS=30\nZELKOMAIL_IDLE_TIMEOUT=60\nZELKOMAIL_PACING=on\n"));
    QCOMPARE(Setting(dialog, "ZELKOMAIL_PACING", MailSettingsDialog::kSettingValue), QString("off"));
    QVERIFY(dialog.statusLabel()->text().contains("ZELKOMAIL_PACING still wins"));
  }

  // The relay host: set with its password, which the window never shows
  // again (an empty field keeps it), then turned off after the question.
  void relayIsSetWithoutShowingItsPassword() {
    std::deque<zelko::test::ScopedEnv> cleared;
    for (const mail::SettingName& setting : mail::MailSettingNames()) cleared.emplace_back(setting.name, std::nullopt);
    Folder folder;
    const fs::path file = fs::path(folder.path) / mail::kSettingsFileName;
    const fs::path password = fs::path(folder.path) / "relay_password";
    ScriptedOperator op;
    MailSettingsDialog dialog(op, folder.path);
    QVERIFY(dialog.relayState()->text().startsWith("Relay: none"));
    QVERIFY(!dialog.relaySetButton()->isEnabled());
    QVERIFY(!dialog.relayOffButton()->isEnabled());
    QCOMPARE(dialog.relayPasswordField()->echoMode(), QLineEdit::Password);

    dialog.relayHostField()->setText("smtp.provider.test:465");
    dialog.relayUserField()->setText("alice@zelko.test");
    dialog.relayPasswordField()->setText("s3cret");
    QTest::mouseClick(dialog.relaySetButton(), Qt::LeftButton);
    QVERIFY(op.Shown().empty());
    QCOMPARE(Read(file),
             std::string("ZELKOMAIL_RELAY_USER=alice@zelko.test\nZELKOMAIL_RELAY_HOST=smtp.provider.test:465\n"));
    QCOMPARE(Read(password), std::string("s3cret\n"));
    QCOMPARE(fs::status(password).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    QCOMPARE(dialog.relayPasswordField()->text(), QString());
    QCOMPARE(dialog.relayPasswordField()->placeholderText(), QString("stored (type to replace)"));
    QVERIFY2(dialog.relayState()->text().contains("TLS from the first byte"), qPrintable(dialog.relayState()->text()));
    QVERIFY(!dialog.relayState()->text().contains("s3cret"));
    QCOMPARE(Setting(dialog, "ZELKOMAIL_RELAY_HOST", MailSettingsDialog::kSettingValue),
             QString("smtp.provider.test:465"));

    // A new dialog shows the relay, never the password; Use relay with the
    // field empty keeps it.
    MailSettingsDialog again(op, folder.path);
    QCOMPARE(again.relayHostField()->text(), QString("smtp.provider.test:465"));
    QCOMPARE(again.relayUserField()->text(), QString("alice@zelko.test"));
    QCOMPARE(again.relayPasswordField()->text(), QString());
    again.relayHostField()->setText("smtp.provider.test");
    QTest::mouseClick(again.relaySetButton(), Qt::LeftButton);
    QVERIFY(op.Shown().empty());
    QCOMPARE(Read(password), std::string("s3cret\n"));

    // A bad host is told with the library's text; nothing changes.
    again.relayHostField()->setText("smtp provider");
    QTest::mouseClick(again.relaySetButton(), Qt::LeftButton);
    QCOMPARE(op.Shown(), std::vector<std::string>{"not a relay host (host[:port]): \"smtp provider\""});
    op.Clear();

    op.QueueAnswer(Answer::No);
    QTest::mouseClick(again.relayOffButton(), Qt::LeftButton);
    QVERIFY(fs::exists(password));
    op.QueueAnswer(Answer::Yes);
    QTest::mouseClick(again.relayOffButton(), Qt::LeftButton);
    QVERIFY(!fs::exists(password));
    QCOMPARE(Read(file), std::string());
    QVERIFY(again.relayState()->text().startsWith("Relay: none"));
    QVERIFY(!again.relayOffButton()->isEnabled());
  }

  // The window opens one dialog, on the mail server's folder: the source
  // folder, not the one the manager works in.
  void windowOpensOneDialogOnTheMailServersFolder() {
    const zelko::test::ScopedEnv recipients("ZELKOMAIL_MAX_RECIPIENTS", std::nullopt);
    zelko::test::Window window;
    Write(fs::path(window.temp.path().toStdString()) / mail::kSettingsFileName, "ZELKOMAIL_MAX_RECIPIENTS=20\n");
    window.frame.mailSettingsAction()->trigger();
    window.frame.mailRowMenu()->actions()[1]->trigger();
    const QList<MailSettingsDialog*> dialogs = window.frame.findChildren<MailSettingsDialog*>();
    QCOMPARE(dialogs.size(), 1);
    QVERIFY(dialogs[0]->isVisible());
    QCOMPARE(Setting(*dialogs[0], "ZELKOMAIL_MAX_RECIPIENTS", MailSettingsDialog::kSettingSource), QString("file"));
    QCOMPARE(Setting(*dialogs[0], "ZELKOMAIL_MAX_RECIPIENTS", MailSettingsDialog::kSettingValue), QString("20"));
  }

  // The lines come from the worker; the dialog answers meanwhile.
  void dnsCheckShowsItsLinesWhenDone() {
    REQUIRE_ISOLATION();
    struct Case {
      const char* server;  // mail_dns.inf
      const char* domain;
      QStringList expected;
    };
    const Case cases[] = {
        {"127.0.0.1",
         "Zelko.test.",
         {"Mail records of zelko.test for ",
          ", as 127.0.0.1 answers:", "MX     no answer from the DNS server for zelko.test. MX", "Not ready: "}},
        {"dns.nowhere.test",
         "zelko.test",
         {"The DNS server \"dns.nowhere.test\" named in mail_dns.inf does not resolve."}},
        {"127.0.0.1", "zelko test", {"\"zelko test\" is not a domain name."}},
    };
    for (const Case& c : cases) {
      Folder folder;
      Write(fs::path(folder.path) / "mail_dns.inf", std::string(c.server) + "\r\n");
      ScriptedOperator op;
      MailSettingsDialog dialog(op, folder.path);
      QSignalSpy checked(&dialog, &MailSettingsDialog::checked);
      QVERIFY(!dialog.checkButton()->isEnabled());  // no domain yet
      dialog.domainField()->setText(c.domain);
      QTest::mouseClick(dialog.checkButton(), Qt::LeftButton);
      QVERIFY(dialog.checkText()->toPlainText().startsWith("Asking the DNS server"));
      QVERIFY(checked.wait(kWorkWaitMs));
      for (const QString& part : c.expected)
        QVERIFY2(dialog.checkText()->toPlainText().contains(part), qPrintable(dialog.checkText()->toPlainText()));
      QVERIFY(dialog.checkButton()->isEnabled());
    }
  }
};

QTEST_MAIN(MailSettingsTest)
#include "mail_settings_test.moc"
