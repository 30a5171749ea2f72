// MailSettingsDialog: the mail server's set-up in its working folder (View >
// Mail settings..., or the mail row's context menu), the same folder that
// `qzctl mail ...` works in, in five parts:
//  - TLS: the state as `qzctl mail tls` shows it, and the choices
//    "Self-signed certificate", "Use my certificate..." and "Off";
//  - DKIM keys: a row a domain's key with its record, "New key..." and
//    "Copy record" (the selected key's record to the clipboard);
//  - Relay host: the relay that remote mail goes through (as `qzctl mail
//    relay`): host[:port], user and a password field that never shows a
//    stored password, with "Use relay" and "Off" (relay_control.h);
//  - Settings (a tab): the settings of zelkomail.conf with their value and
//    where it comes from (default, file, environment); edited values are
//    written by Save through WriteSetting, the settings' one writer;
//  - DNS check (a tab, shown when a check starts): a domain's mail records
//    as `qzctl mail check` shows them.
//
// Making keys (TLS and DKIM) and the DNS check run on worker threads
// (QtConcurrent) over copies of what they need; their results are shown on
// the UI thread, and a result that finds the dialog gone is dropped. The
// state is read again on the UI thread after each change (a few small
// files). What fails is told through the Operator with the library's text.
//
// Seams: SetFileChooser (the certificate and key pickers, default
// QFileDialog) and SetKeyAsker (the domain and selector of a new key,
// default a small dialog); tests replace them.
#pragma once

#include <QDialog>
#include <QFormLayout>
#include <QFutureWatcher>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "mailserver/control/dns_check.h"
#include "mailserver/dkim/dkim_keys.h"
#include "manager/core/operator.h"

namespace zelko {

class MailSettingsDialog : public QDialog {
  Q_OBJECT

 public:
  enum KeyColumn { kKeyDomain, kKeySelector, kKeyRecord, kKeyColumnCount };
  enum SettingColumn { kSettingName, kSettingValue, kSettingSource, kSettingColumnCount };

  struct KeyRequest {
    QString domain;
    QString selector;  // empty: the dated default
  };
  // A file's path, or nothing when the operator cancels.
  using FileChooser = std::function<std::optional<QString>(const QString& caption)>;
  using KeyAsker = std::function<std::optional<KeyRequest>()>;

  MailSettingsDialog(Operator& op, std::string workingFolder, QWidget* parent = nullptr);
  ~MailSettingsDialog() override;

  void SetFileChooser(FileChooser chooser) { m_chooseFile = std::move(chooser); }
  void SetKeyAsker(KeyAsker asker) { m_askKey = std::move(asker); }

  QLabel* tlsState() const { return m_tlsState; }
  QLabel* tlsSubject() const { return m_tlsSubject; }
  QPushButton* selfSignedButton() const { return m_selfSigned; }
  QPushButton* ownCertificateButton() const { return m_ownCertificate; }
  QPushButton* tlsOffButton() const { return m_tlsOff; }
  QTableWidget* keyTable() const { return m_keys; }
  QPushButton* newKeyButton() const { return m_newKey; }
  QPushButton* copyRecordButton() const { return m_copyRecord; }
  QPushButton* activateKeyButton() const { return m_activateKey; }
  QTableWidget* settingsTable() const { return m_settings; }
  QPushButton* saveButton() const { return m_save; }
  QLineEdit* domainField() const { return m_domain; }
  QPushButton* checkButton() const { return m_check; }
  QPlainTextEdit* checkText() const { return m_checkText; }
  QLabel* statusLabel() const { return m_status; }
  QLineEdit* relayHostField() const { return m_relayHost; }
  QLineEdit* relayUserField() const { return m_relayUser; }
  QLineEdit* relayPasswordField() const { return m_relayPassword; }
  QLabel* relayState() const { return m_relayState; }
  QPushButton* relaySetButton() const { return m_relaySet; }
  QPushButton* relayOffButton() const { return m_relayOff; }

 public slots:
  // Reads the TLS state, the keys and the settings again. Values edited and
  // not saved are dropped.
  void Refresh();
  // Runs the DNS check of the domain field on the worker.
  void CheckDns();

 signals:
  // A TLS or key change's result is on the screen.
  void acted();
  // A DNS check's lines are on the screen.
  void checked();

 private:
  // What a change on the worker did: "" or the library's error, and the line
  // the status shows when done.
  struct Outcome {
    std::string error;
    std::string done;
    QString selectDomain;  // a key made: its row is selected
  };

  QWidget* createTlsPart();
  QWidget* createKeyPart();
  QWidget* createRelayPart();
  QWidget* createSettingsPart();
  QWidget* createCheckPart();
  void ShowTls();
  void ShowKeys();
  void ShowSettings();
  void ShowRelay();
  void SetRelay();
  void TurnRelayOff();
  void ShowCheck(const mail::DnsCheckRun& run, const QString& domain);
  void ChooseSelfSigned();
  void ChooseOwnCertificate();
  void ChooseTlsOff();
  void NewKey();
  void ActivateKey();
  void CopyRecord();
  // The key of the selected row; nothing when none is selected.
  std::optional<mail::DkimKeyInfo> SelectedKey() const;
  void SaveSettings();
  void Act(std::function<Outcome()> work);
  void UpdateButtons();
  std::string SettingsPath() const;

  Operator& m_op;
  const std::string m_folder;
  FileChooser m_chooseFile;
  KeyAsker m_askKey;
  bool m_tlsSetUp = false;
  QFormLayout* m_tlsForm = nullptr;
  QLabel* m_tlsState = nullptr;
  QLabel* m_tlsSubject = nullptr;
  QLabel* m_tlsIssuer = nullptr;
  QLabel* m_tlsExpires = nullptr;
  QLabel* m_tlsOutbound = nullptr;
  QPushButton* m_selfSigned = nullptr;
  QPushButton* m_ownCertificate = nullptr;
  QPushButton* m_tlsOff = nullptr;
  QTableWidget* m_keys = nullptr;
  QPushButton* m_newKey = nullptr;
  QPushButton* m_copyRecord = nullptr;
  QPushButton* m_activateKey = nullptr;
  std::vector<mail::DkimKeyInfo> m_keyList;  // the table's rows
  QLineEdit* m_relayHost = nullptr;
  QLineEdit* m_relayUser = nullptr;
  QLineEdit* m_relayPassword = nullptr;
  QLabel* m_relayState = nullptr;
  QPushButton* m_relaySet = nullptr;
  QPushButton* m_relayOff = nullptr;
  bool m_relayInUse = false;
  QTableWidget* m_settings = nullptr;
  QLabel* m_settingsNote = nullptr;
  QPushButton* m_save = nullptr;
  QLineEdit* m_domain = nullptr;
  QPushButton* m_check = nullptr;
  QPlainTextEdit* m_checkText = nullptr;
  QLabel* m_status = nullptr;
  QTabWidget* m_tabs = nullptr;
  QFutureWatcher<Outcome> m_acting;
  QFutureWatcher<mail::DnsCheckRun> m_checking;
  QString m_checkingDomain;
};

// What the dialog says when a DNS check asked nothing; "" when it ran.
QString DnsCheckFailureText(const mail::DnsCheckRun& run, const QString& domain);

}  // namespace zelko
