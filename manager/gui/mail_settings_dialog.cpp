// The mail settings dialog; see mail_settings_dialog.h. UI thread, but for
// the work handed to Act and CheckDns, which gets copies of what it reads.
#include "manager/gui/mail_settings_dialog.h"

#include <QClipboard>
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QFontDatabase>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QTabWidget>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>
#include <cstdlib>
#include <vector>

#include "mailserver/context/host_identity.h"
#include "mailserver/context/mail_limits.h"
#include "mailserver/control/relay_control.h"
#include "mailserver/control/thread_state.h"
#include "mailserver/dkim/dkim_keys.h"
#include "mailserver/dns/mx_resolver.h"
#include "mailserver/tls/tls_files.h"
#include "platform/clock.h"

namespace zelko {
namespace {

// In a settings Value cell this role holds the text as read, so that UpdateButtons and
// SaveSettings can tell an edited value from an unchanged one. In a key's Record cell it holds the
// full TXT record text, which CopyRecord puts on the clipboard while the cell itself shows
// DkimRecordValue.
constexpr int kOriginalRole = Qt::UserRole;  // a value cell's text as read; a record cell's whole record

QString Text(const std::string& text) { return QString::fromStdString(text); }

// Runs `work` on a thread of the pool; what the mail libraries keep for
// that thread is let go at the job's end (thread_state.h).
template <typename Work>
auto OnWorker(Work work) {
  // The job owns the moved work and everything it captured. The result is computed first and
  // returned only after ReleaseThreadState has run on the same pool thread, so the release comes
  // after all of the work's library calls.
  return QtConcurrent::run([work = std::move(work)] {
    auto result = work();
    mail::ReleaseThreadState();
    return result;
  });
}

QTableWidgetItem* FixedItem(const QString& text) {
  auto* item = new QTableWidgetItem(text);
  // Clearing ItemIsEditable keeps a cell read-only even in m_settings, where any key press starts
  // an edit. Only the Value cells there are made without FixedItem.
  item->setFlags(item->flags() & ~Qt::ItemIsEditable);
  return item;
}

// A table of a few compact rows, all of them shown.
void MakeCompact(QTableWidget& table, int rows) {
  table.verticalHeader()->hide();
  // The row height is the font's line height plus 8 pixels; a 16-pixel font, for example, gives
  // 24-pixel rows.
  table.verticalHeader()->setDefaultSectionSize(table.fontMetrics().height() + 8);
  table.setSelectionBehavior(QAbstractItemView::SelectRows);
  table.setSelectionMode(QAbstractItemView::SingleSelection);
  table.setWordWrap(false);
  // The minimum height fits the header, exactly `rows` rows, the frame on both sides and 2 more
  // pixels. For example, a 24-pixel header, 3 rows of 24 and a 1-pixel frame give 24 + 72 + 2 + 2
  // = 100 pixels.
  table.setMinimumHeight(table.horizontalHeader()->sizeHint().height() +
                         rows * table.verticalHeader()->defaultSectionSize() + 2 * table.frameWidth() + 2);
}

// Runs a modal dialog and returns nullopt on Cancel; otherwise it returns the domain and selector,
// both trimmed. The selector is lowercased later, in NewKey.
std::optional<MailSettingsDialog::KeyRequest> AskForKey(QWidget* parent) {
  QDialog dialog(parent);
  dialog.setWindowTitle("New DKIM key");
  auto* intro = new QLabel(
      "A new 2048-bit RSA key signs the domain's mail from now on. Publish its record in the domain's zone.", &dialog);
  intro->setWordWrap(true);
  auto* domain = new QLineEdit(&dialog);
  domain->setPlaceholderText("example.org");
  auto* selector = new QLineEdit(&dialog);
  selector->setPlaceholderText("optional: zelko and today's date");
  auto* form = new QFormLayout;
  form->addRow("Domain:", domain);
  form->addRow("Selector:", selector);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, &dialog);
  buttons->button(QDialogButtonBox::Ok)->setText("Make key");
  // "Make key" starts disabled and is enabled only while the trimmed domain is non-empty, so the
  // button cannot accept a blank domain.
  buttons->button(QDialogButtonBox::Ok)->setEnabled(false);
  QObject::connect(domain, &QLineEdit::textChanged, &dialog, [buttons](const QString& text) {
    buttons->button(QDialogButtonBox::Ok)->setEnabled(!text.trimmed().isEmpty());
  });
  QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
  QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
  auto* layout = new QVBoxLayout(&dialog);
  layout->addWidget(intro);
  layout->addLayout(form);
  layout->addWidget(buttons);
  // The dialog is 420 pixels wide and as high as its layout asks.
  dialog.resize(420, dialog.sizeHint().height());
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  return MailSettingsDialog::KeyRequest{domain->text().trimmed(), selector->text().trimmed()};
}

}  // namespace

// Turns a failed DNS check into one sentence. None gives an empty string, which ShowCheck takes as
// "show the check's own text". NoResolver breaks out to the last return, and so would any value
// the switch does not list.
QString DnsCheckFailureText(const mail::DnsCheckRun& run, const QString& domain) {
  switch (run.failure) {
    case mail::DnsCheckFailure::None:
      return {};
    case mail::DnsCheckFailure::BadDomain:
      return QString("\"%1\" is not a domain name.").arg(domain);
    case mail::DnsCheckFailure::BadHostName:
      return "This machine's host name cannot be checked.";
    case mail::DnsCheckFailure::NoHostName:
      return "This machine has no host name.";
    case mail::DnsCheckFailure::DnsServerUnresolved:
      return QString("The DNS server \"%1\" named in %2 does not resolve.")
          .arg(Text(run.dnsServer), mail::kDnsSettingsFileName);
    case mail::DnsCheckFailure::NoResolver:
      break;
  }
  return "The resolver library could not be set up.";
}

MailSettingsDialog::MailSettingsDialog(Operator& op, std::string workingFolder, QWidget* parent)
    : QDialog(parent), m_op(op), m_folder(std::move(workingFolder)) {
  setWindowTitle("Mail settings");
  // ChooseOwnCertificate and NewKey reach the file dialog and AskForKey only through m_chooseFile
  // and m_askKey. Here the picker starts in the home folder with a PEM filter, and a cancelled
  // picker (empty path) gives nullopt.
  m_chooseFile = [this](const QString& caption) -> std::optional<QString> {
    const QString path = QFileDialog::getOpenFileName(this, caption, QDir::homePath(),
                                                      "PEM files (*.pem *.crt *.cer *.key);;All files (*)");
    if (path.isEmpty()) return std::nullopt;
    return path;
  };
  m_askKey = [this] { return AskForKey(this); };

  auto* folder = new QLabel("Working folder: " + Text(m_folder), this);
  folder->setTextInteractionFlags(Qt::TextSelectableByMouse);
  auto* top = new QHBoxLayout;
  // The TLS and DKIM boxes share one row, splitting its width 2:3.
  top->addWidget(createTlsPart(), 2);
  top->addWidget(createKeyPart(), 3);
  m_status = new QLabel(this);
  auto* close = new QDialogButtonBox(QDialogButtonBox::Close, this);
  auto* bottom = new QHBoxLayout;
  bottom->addWidget(m_status, 1);
  bottom->addWidget(close);
  auto* layout = new QVBoxLayout(this);
  m_tabs = new QTabWidget(this);
  // The tab title names the settings file, so it shows which file Save writes to.
  m_tabs->addTab(createSettingsPart(), QString("Settings (%1)").arg(mail::kSettingsFileName));
  m_tabs->addTab(createCheckPart(), "DNS check");
  layout->addWidget(folder);
  layout->addLayout(top);
  layout->addWidget(createRelayPart());
  layout->addWidget(m_tabs, 1);
  layout->addLayout(bottom);
  connect(close, &QDialogButtonBox::rejected, this, &QDialog::reject);

  // Runs on the UI thread when an Act job ends. It re-reads only TLS and keys, selects the row of
  // the domain the outcome names, shows the done text (empty after a failure, which clears
  // "Working..."), hands any error to the Operator, re-enables the buttons and emits acted.
  connect(&m_acting, &QFutureWatcher<Outcome>::finished, this, [this] {
    const Outcome outcome = m_acting.result();
    ShowTls();  // values being edited stay
    ShowKeys();
    if (!outcome.selectDomain.isEmpty()) {
      // The table allows a single selection, so when several rows carry the domain, the last
      // matching row stays selected.
      for (int row = 0; row < m_keys->rowCount(); ++row)
        if (m_keys->item(row, kKeyDomain)->text() == outcome.selectDomain) m_keys->selectRow(row);
    }
    m_status->setText(Text(outcome.done));
    if (!outcome.error.empty()) m_op.Inform(outcome.error);
    UpdateButtons();
    emit acted();
  });
  // The check's result is shown under the domain captured when it started, not under the field's
  // current text, which may have changed since.
  connect(&m_checking, &QFutureWatcher<mail::DnsCheckRun>::finished, this,
          [this] { ShowCheck(m_checking.result(), m_checkingDomain); });
  // Refresh runs only after every part is built, because the Show functions and UpdateButtons
  // touch widgets from all of them.
  Refresh();
  resize(960, 600);
}

MailSettingsDialog::~MailSettingsDialog() {
  // The workers hold copies of what they need; their results are dropped.
  m_acting.disconnect(this);
  m_checking.disconnect(this);
}

QWidget* MailSettingsDialog::createTlsPart() {
  auto* box = new QGroupBox("TLS", this);
  m_tlsState = new QLabel(box);
  m_tlsSubject = new QLabel(box);
  m_tlsIssuer = new QLabel(box);
  m_tlsExpires = new QLabel(box);
  m_tlsOutbound = new QLabel(box);
  m_tlsForm = new QFormLayout;
  m_tlsForm->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  // Each label becomes a row of m_tlsForm, so ShowTls can hide the Subject, Issuer and Expires
  // rows by label when no certificate is read.
  const std::pair<const char*, QLabel*> rows[] = {{"State:", m_tlsState},
                                                  {"Subject:", m_tlsSubject},
                                                  {"Issuer:", m_tlsIssuer},
                                                  {"Expires:", m_tlsExpires},
                                                  {"Outbound:", m_tlsOutbound}};
  for (const auto& [name, label] : rows) {
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    m_tlsForm->addRow(name, label);
  }
  m_selfSigned = new QPushButton("Self-signed certificate", box);
  m_selfSigned->setToolTip("Make a key and a certificate for this machine's host name");
  m_ownCertificate = new QPushButton("Use my certificate...", box);
  m_ownCertificate->setToolTip("Copy a certificate chain and its key (PEM files) into the working folder");
  m_tlsOff = new QPushButton("Off", box);
  m_tlsOff->setToolTip("Remove the certificate and the key: no STARTTLS either way");
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(m_selfSigned);
  buttons->addWidget(m_ownCertificate);
  buttons->addWidget(m_tlsOff);
  buttons->addStretch(1);
  auto* layout = new QVBoxLayout(box);
  layout->addLayout(m_tlsForm);
  layout->addStretch(1);
  layout->addLayout(buttons);
  connect(m_selfSigned, &QPushButton::clicked, this, &MailSettingsDialog::ChooseSelfSigned);
  connect(m_ownCertificate, &QPushButton::clicked, this, &MailSettingsDialog::ChooseOwnCertificate);
  connect(m_tlsOff, &QPushButton::clicked, this, &MailSettingsDialog::ChooseTlsOff);
  return box;
}

QWidget* MailSettingsDialog::createKeyPart() {
  auto* box = new QGroupBox("DKIM keys", this);
  m_keys = new QTableWidget(0, kKeyColumnCount, box);
  m_keys->setHorizontalHeaderLabels({"Domain", "Selector", "Record"});
  m_keys->setEditTriggers(QAbstractItemView::NoEditTriggers);
  MakeCompact(*m_keys, 3);
  m_keys->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Ignored);  // as high as the TLS part
  m_keys->horizontalHeader()->setSectionResizeMode(kKeyDomain, QHeaderView::ResizeToContents);
  m_keys->horizontalHeader()->setSectionResizeMode(kKeySelector, QHeaderView::ResizeToContents);
  // The Record column takes whatever width Domain and Selector leave.
  m_keys->horizontalHeader()->setStretchLastSection(true);
  m_newKey = new QPushButton("New key...", box);
  m_copyRecord = new QPushButton("Copy record", box);
  m_copyRecord->setToolTip("Copy the selected key's TXT record, to publish in the domain's zone");
  m_activateKey = new QPushButton("Activate", box);
  m_activateKey->setToolTip("Sign with the selected waiting key from now on, once its record is published");
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(m_newKey);
  buttons->addWidget(m_copyRecord);
  buttons->addWidget(m_activateKey);
  buttons->addStretch(1);
  auto* layout = new QVBoxLayout(box);
  layout->addWidget(m_keys, 1);
  layout->addLayout(buttons);
  // A change of selection re-evaluates Copy record and Activate, which depend on the selected key.
  connect(m_keys, &QTableWidget::itemSelectionChanged, this, &MailSettingsDialog::UpdateButtons);
  connect(m_newKey, &QPushButton::clicked, this, &MailSettingsDialog::NewKey);
  connect(m_copyRecord, &QPushButton::clicked, this, &MailSettingsDialog::CopyRecord);
  connect(m_activateKey, &QPushButton::clicked, this, &MailSettingsDialog::ActivateKey);
  return box;
}

QWidget* MailSettingsDialog::createRelayPart() {
  auto* box = new QGroupBox("Relay host (where outgoing port 25 is blocked)", this);
  m_relayHost = new QLineEdit(box);
  m_relayHost->setPlaceholderText("smtp.provider.example:587");
  m_relayUser = new QLineEdit(box);
  m_relayUser->setPlaceholderText("login name (none: no AUTH)");
  m_relayPassword = new QLineEdit(box);
  m_relayPassword->setEchoMode(QLineEdit::Password);
  m_relayState = new QLabel(box);
  m_relayState->setWordWrap(true);
  m_relayState->setTextInteractionFlags(Qt::TextSelectableByMouse);
  m_relaySet = new QPushButton("Use relay", box);
  m_relaySet->setToolTip("Send every remote message through this relay, over verified TLS");
  m_relayOff = new QPushButton("Off", box);
  m_relayOff->setToolTip("Send remote mail to each domain's exchanger again; the stored password is removed");
  auto* fields = new QHBoxLayout;
  fields->addWidget(new QLabel("Host:", box));
  fields->addWidget(m_relayHost, 3);
  fields->addWidget(new QLabel("User:", box));
  fields->addWidget(m_relayUser, 2);
  fields->addWidget(new QLabel("Password:", box));
  fields->addWidget(m_relayPassword, 2);
  fields->addWidget(m_relaySet);
  fields->addWidget(m_relayOff);
  auto* layout = new QVBoxLayout(box);
  layout->addLayout(fields);
  layout->addWidget(m_relayState);
  // Every edit of a relay field re-evaluates the buttons, though only the host field decides
  // whether "Use relay" is enabled.
  for (QLineEdit* field : {m_relayHost, m_relayUser, m_relayPassword})
    connect(field, &QLineEdit::textChanged, this, &MailSettingsDialog::UpdateButtons);
  connect(m_relaySet, &QPushButton::clicked, this, &MailSettingsDialog::SetRelay);
  connect(m_relayOff, &QPushButton::clicked, this, &MailSettingsDialog::TurnRelayOff);
  return box;
}

QWidget* MailSettingsDialog::createSettingsPart() {
  auto* box = new QWidget(this);
  // There is one row per known setting name. The same count goes to MakeCompact, so every setting
  // is visible without scrolling.
  const int rows = static_cast<int>(mail::MailSettingNames().size());
  m_settings = new QTableWidget(rows, kSettingColumnCount, box);
  m_settings->setHorizontalHeaderLabels({"Name", "Value", "Source"});
  // A Value cell opens for editing on a double-click, the edit key or any typed key. The Name and
  // Source cells are FixedItems and never open.
  m_settings->setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                              QAbstractItemView::AnyKeyPressed);
  MakeCompact(*m_settings, rows);
  m_settings->horizontalHeader()->setSectionResizeMode(kSettingName, QHeaderView::ResizeToContents);
  m_settings->horizontalHeader()->setSectionResizeMode(kSettingValue, QHeaderView::Stretch);
  m_settings->horizontalHeader()->setSectionResizeMode(kSettingSource, QHeaderView::ResizeToContents);
  m_settingsNote = new QLabel(box);
  m_settingsNote->setWordWrap(true);
  m_save = new QPushButton("Save", box);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(m_settingsNote, 1);
  buttons->addWidget(m_save);
  auto* layout = new QVBoxLayout(box);
  layout->addWidget(m_settings, 1);
  layout->addLayout(buttons);
  // itemChanged fires on each edit, so Save follows whether any value differs from its original.
  // ShowSettings blocks the signal while it refills the table.
  connect(m_settings, &QTableWidget::itemChanged, this, &MailSettingsDialog::UpdateButtons);
  connect(m_save, &QPushButton::clicked, this, &MailSettingsDialog::SaveSettings);
  return box;
}

QWidget* MailSettingsDialog::createCheckPart() {
  auto* box = new QWidget(this);
  m_domain = new QLineEdit(box);
  m_domain->setPlaceholderText("example.org");
  m_check = new QPushButton("Check DNS", box);
  m_check->setToolTip("Ask the DNS server named in mail_dns.inf for the records that mail providers look at");
  m_checkText = new QPlainTextEdit(box);
  m_checkText->setReadOnly(true);
  m_checkText->setLineWrapMode(QPlainTextEdit::NoWrap);
  // A fixed-width font keeps the check's columns aligned.
  m_checkText->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  m_checkText->setPlaceholderText("The domain's MX, PTR, SPF, DKIM and DMARC records, and whether mail leaves by TLS");
  auto* line = new QHBoxLayout;
  line->addWidget(new QLabel("Domain:", box));
  line->addWidget(m_domain, 1);
  line->addWidget(m_check);
  auto* layout = new QVBoxLayout(box);
  layout->addLayout(line);
  layout->addWidget(m_checkText, 1);
  connect(m_domain, &QLineEdit::textChanged, this, &MailSettingsDialog::UpdateButtons);
  // Enter in the field and the button both call CheckDns, which ignores a call while a check runs.
  connect(m_domain, &QLineEdit::returnPressed, this, &MailSettingsDialog::CheckDns);
  connect(m_check, &QPushButton::clicked, this, &MailSettingsDialog::CheckDns);
  return box;
}

// Re-reads every part from the working folder. This overwrites unsaved edits in the settings table
// and the relay fields, which is why the Act handler calls only ShowTls and ShowKeys.
void MailSettingsDialog::Refresh() {
  ShowTls();
  ShowKeys();
  ShowRelay();
  ShowSettings();
  UpdateButtons();
}

void MailSettingsDialog::ShowTls() {
  // m_tlsSetUp is kept for UpdateButtons, which enables Off only with TLS set up, and for
  // ChooseSelfSigned, which asks before replacing a certificate.
  const mail::TlsState state = mail::ReadTlsState(m_folder);
  m_tlsSetUp = state.setUp;
  // There are three states: not set up; set up and usable (no error); and set up but unusable, in
  // which case the error is shown.
  if (!state.setUp) {
    m_tlsState->setText(QString("off (no %1 and %2)").arg(mail::kTlsCertificateFileName, mail::kTlsKeyFileName));
  } else if (state.error.empty()) {
    m_tlsState->setText("on (STARTTLS offered to clients)");
  } else {
    m_tlsState->setText("not usable: " + Text(state.error));
  }
  // Without a certificate, the three rows are hidden rather than cleared; their labels may keep
  // old text, but it is not shown.
  const bool certificate = state.certificate.has_value();
  if (certificate) {
    const mail::CertificateSummary& c = *state.certificate;
    m_tlsSubject->setText(Text(c.subject));
    m_tlsIssuer->setText(Text(c.issuer) + (c.selfSigned ? " (self-signed)" : ""));
    m_tlsExpires->setText(Text(c.notAfter) + (c.expired ? " (expired)" : ""));
  }
  for (QLabel* label : {m_tlsSubject, m_tlsIssuer, m_tlsExpires}) m_tlsForm->setRowVisible(label, certificate);
  // The outbound text is told TLS is usable only when it is set up and read without an error.
  m_tlsOutbound->setText(Text(mail::OutboundText(m_folder, state.setUp && state.error.empty())));
}

void MailSettingsDialog::ShowKeys() {
  // The selected domain is remembered by its text before the table is refilled, so that the same
  // domain's row is selected afterwards.
  QString selected;
  for (QTableWidgetItem* item : m_keys->selectedItems())
    if (item->column() == kKeyDomain) selected = item->text();
  // m_keyList holds the keys in row order, which is what lets SelectedKey map a row number back to
  // a key.
  m_keyList = mail::ListDkimKeys(m_folder);
  const std::vector<mail::DkimKeyInfo>& keys = m_keyList;
  // Selection signals are blocked while the rows are rebuilt, so UpdateButtons never sees a
  // half-filled table. Both callers run UpdateButtons afterwards.
  QSignalBlocker block(m_keys);
  m_keys->clearSelection();
  m_keys->setRowCount(static_cast<int>(keys.size()));
  for (int row = 0; row < static_cast<int>(keys.size()); ++row) {
    const mail::DkimKeyInfo& key = keys[static_cast<std::size_t>(row)];
    auto* record = FixedItem(Text(mail::DkimRecordValue(key)));
    // The cell shows the record value, the role holds the full record text and the tooltip holds
    // the record name; CopyRecord uses the last two.
    record->setData(kOriginalRole, Text(mail::DkimRecordText(key)));
    record->setToolTip(Text(mail::DkimRecordName(key)));
    m_keys->setItem(row, kKeyDomain, FixedItem(Text(key.domain)));
    m_keys->setItem(row, kKeySelector, FixedItem(Text(key.selector) + (key.waiting ? " (waiting)" : "")));
    m_keys->setItem(row, kKeyRecord, record);
    if (Text(key.domain) == selected) m_keys->selectRow(row);
  }
  // Falls back to the first row when nothing was selected or the selected domain is gone, for
  // example when the first key has just been made.
  if (m_keys->selectedItems().isEmpty() && !keys.empty()) m_keys->selectRow(0);
  // The domain to check is most likely one that mail is signed for.
  if (m_domain->text().isEmpty() && !keys.empty()) m_domain->setText(Text(keys.front().domain));
}

// Each shown value comes from the environment first, then the file, then the default. A name set
// both in the environment and in the file shows the environment's value, with source
// "environment".
void MailSettingsDialog::ShowSettings() {
  const mail::SettingsFile file = mail::ReadSettingsFile(SettingsPath());
  // Blocks itemChanged while cells are replaced, so that refilling the table does not count as an
  // edit.
  QSignalBlocker block(m_settings);
  int row = 0;
  for (const mail::SettingName& setting : mail::MailSettingNames()) {
    QString value = setting.defaultText, source = "default";
    auto inFile = file.values.find(setting.name);
    if (const char* text = std::getenv(setting.name)) {
      value = text;
      source = "environment";
    } else if (inFile != file.values.end()) {
      value = Text(inFile->second.first);
      source = "file";
    }
    auto* item = new QTableWidgetItem(value);
    // Whatever is shown, even a value from the environment, becomes the original. SaveSettings
    // then writes a setting only if its cell was edited away from that value.
    item->setData(kOriginalRole, value);
    m_settings->setItem(row, kSettingName, FixedItem(setting.name));
    m_settings->setItem(row, kSettingValue, item);
    m_settings->setItem(row, kSettingSource, FixedItem(source));
    ++row;
  }
  // When the file cannot be read, the note shows the read error in place of the instructions.
  m_settingsNote->setText(
      file.error.empty() ? "Double-click a value to change it, then Save. zelkomail takes saved values at its next "
                           "start; the environment wins over the file."
                         : Text(file.error));
}

void MailSettingsDialog::ShowRelay() {
  const mail::RelayState state = mail::ReadRelayState(m_folder);
  m_relayInUse = state.relay.InUse();
  // The host field shows host:port only while a relay is in use; host smtp.example and port 587,
  // for example, give "smtp.example:587". The user is shown either way.
  m_relayHost->setText(m_relayInUse ? Text(state.relay.host + ":" + std::to_string(state.relay.port)) : QString());
  m_relayUser->setText(Text(state.relay.user));
  // The stored password is never read into the window: the field says
  // whether there is one, and a text typed into it replaces it.
  m_relayPassword->clear();
  m_relayPassword->setPlaceholderText(state.passwordStored ? "stored (type to replace)" : "password");
  // The multi-line state text is folded onto one line, so "a\nb" becomes "a; b".
  QString text = Text(mail::RelayStateText(state)).trimmed();
  text.replace(QStringLiteral("\n"), QStringLiteral("; "));
  m_relayState->setText(text);
}

void MailSettingsDialog::SetRelay() {
  // Runs on the UI thread, not through Act. Host and user are trimmed; the password is passed
  // exactly as typed.
  const std::string error =
      mail::SetRelay(m_folder, m_relayHost->text().trimmed().toStdString(), m_relayUser->text().trimmed().toStdString(),
                     m_relayPassword->text().toStdString());
  // The password field is cleared whether the call succeeds or fails, so a typed password does not
  // stay in the window.
  m_relayPassword->clear();
  if (!error.empty()) {
    m_op.Inform(error);
    return;
  }
  // Refresh runs only on success. After a failure, the host and user fields keep what was typed.
  Refresh();
  m_status->setText("Remote mail goes through the relay from zelkomail's next start");
}

void MailSettingsDialog::TurnRelayOff() {
  // Any answer but Yes leaves the relay as it is.
  if (m_op.Ask("Turn the relay off? Remote mail then goes to each domain's exchanger, on port 25.", Buttons::YesNo) !=
      Answer::Yes)
    return;
  if (std::string error = mail::TurnRelayOff(m_folder); !error.empty()) {
    m_op.Inform(error);
    return;
  }
  Refresh();
  m_status->setText("The relay is off from zelkomail's next start");
}

void MailSettingsDialog::ShowCheck(const mail::DnsCheckRun& run, const QString& domain) {
  // A failure sentence replaces the check's text. The buttons are updated before checked is
  // emitted.
  const QString failure = DnsCheckFailureText(run, domain);
  m_checkText->setPlainText(failure.isEmpty() ? Text(mail::DnsCheckText(run)) : failure);
  UpdateButtons();
  emit checked();
}

std::string MailSettingsDialog::SettingsPath() const { return m_folder + "/" + mail::kSettingsFileName; }

void MailSettingsDialog::UpdateButtons() {
  // idle gates only the actions that run through Act. Copy record needs just a selection, and
  // Check DNS has its own watcher.
  const bool idle = !m_acting.isRunning();
  m_selfSigned->setEnabled(idle);
  m_ownCertificate->setEnabled(idle);
  m_tlsOff->setEnabled(idle && m_tlsSetUp);
  m_newKey->setEnabled(idle);
  m_copyRecord->setEnabled(!m_keys->selectedItems().isEmpty());
  const std::optional<mail::DkimKeyInfo> key = SelectedKey();
  // Activate needs a selected key that is still waiting.
  m_activateKey->setEnabled(idle && key && key->waiting);
  bool edited = false;
  // Save is enabled when any Value cell's text differs from its original; the comparison here is
  // on the untrimmed text.
  for (int row = 0; row < m_settings->rowCount(); ++row) {
    const QTableWidgetItem* item = m_settings->item(row, kSettingValue);
    edited = edited || (item != nullptr && item->text() != item->data(kOriginalRole).toString());
  }
  m_save->setEnabled(edited);
  m_relaySet->setEnabled(!m_relayHost->text().trimmed().isEmpty());
  m_relayOff->setEnabled(m_relayInUse);
  m_check->setEnabled(!m_checking.isRunning() && !m_domain->text().trimmed().isEmpty());
}

void MailSettingsDialog::Act(std::function<Outcome()> work) {
  // Only one Act job runs at a time; a call made while one runs is dropped without a message.
  if (m_acting.isRunning()) return;
  m_status->setText("Working...");
  m_acting.setFuture(OnWorker(std::move(work)));
  // Buttons are updated after setFuture, so the ones gated by idle go disabled while the job runs.
  UpdateButtons();
}

void MailSettingsDialog::ChooseSelfSigned() {
  // Asks only when TLS is already set up; with nothing to replace, it goes straight on.
  if (m_tlsSetUp &&
      m_op.Ask("Replace the certificate in use with a new self-signed one?", Buttons::YesNo) != Answer::Yes)
    return;
  // The worker gets its own copy of the folder and discovers the host name itself. An Outcome
  // lists the error, the done text and the domain to select, in that order.
  Act([folder = m_folder] {
    const std::string host = mail::DiscoverHostIdentity().hostName;
    if (std::string error = mail::MakeSelfSignedTls(folder, host); !error.empty()) return Outcome{error, {}, {}};
    return Outcome{{}, "Made a key and a self-signed certificate for " + host, {}};
  });
}

void MailSettingsDialog::ChooseOwnCertificate() {
  // Two pickers run in turn, and cancelling either one stops before anything is changed.
  const std::optional<QString> certificate = m_chooseFile("Certificate chain (PEM)");
  if (!certificate) return;
  const std::optional<QString> key = m_chooseFile("Private key of the certificate (PEM)");
  if (!key) return;
  Act([folder = m_folder, certificate = certificate->toStdString(), key = key->toStdString()] {
    if (std::string error = mail::InstallTls(folder, certificate, key); !error.empty()) return Outcome{error, {}, {}};
    return Outcome{
        {}, "Copied the certificate and its key into the working folder; after a renewal, choose them again", {}};
  });
}

void MailSettingsDialog::ChooseTlsOff() {
  if (m_op.Ask("Turn TLS off? Clients are no longer offered STARTTLS, and mail is sent in clear text.",
               Buttons::YesNo) != Answer::Yes)
    return;
  Act([folder = m_folder] {
    if (std::string error = mail::RemoveTls(folder); !error.empty()) return Outcome{error, {}, {}};
    return Outcome{{}, "TLS is off", {}};
  });
}

void MailSettingsDialog::NewKey() {
  const std::optional<KeyRequest> request = m_askKey();
  // A request with an empty domain is dropped, just as a cancel is.
  if (!request || request->domain.isEmpty()) return;
  const std::string domain = request->domain.toStdString();
  // Only the selector is lowercased, so it matches the stored selectors below. Typing "A" where
  // the domain already has selector "a" asks about replacing that key.
  const std::string selector = request->selector.toLower().toStdString();
  bool replace = false;
  // When the domain already has a key, the question depends on the selector. A selector equal to
  // one of that domain's keys sets replace and asks about replacing it; any other asks about a new
  // waiting key beside the old one.
  if (std::optional<mail::DkimKeyInfo> old = mail::DkimKeyFor(m_folder, domain)) {
    std::string question = old->domain + " has a key (selector " + old->selector +
                           "). Make a new one? It waits beside the old key, which signs until you publish the new "
                           "record and activate the new key.";
    for (const mail::DkimKeyInfo& key : mail::ListDkimKeys(m_folder)) {
      if (key.domain != old->domain || key.selector != selector) continue;
      question = "The selector " + selector + " of " + old->domain +
                 " has a key. Replace it? Mail signed with it fails verification until its record is published "
                 "again.";
      replace = true;
    }
    if (m_op.Ask(question, Buttons::YesNo) != Answer::Yes) return;
  }
  // Captures copies of folder, domain, selector and replace. MakeDkimKey gets the real clock, and
  // the domain to select is taken from the key it made.
  Act([folder = m_folder, domain, selector, replace] {
    const mail::DkimKeyMade made = mail::MakeDkimKey(folder, domain, selector, RealClock(), replace);
    if (!made.key) return Outcome{made.error, {}, {}};
    const std::string& name = made.key->domain;
    // Whether the made key is waiting decides the message: a waiting key still has to be
    // activated.
    if (made.key->waiting)
      return Outcome{
          {},
          "Made a waiting key for " + name + ": publish its record (Copy record), check it, then Activate it",
          Text(name)};
    return Outcome{{}, "Made a key for " + name + ": publish its record (Copy record)", Text(name)};
  });
}

// Maps the selected row to m_keyList. A row past the list's end gives nullopt; ShowKeys fills the
// table and the list together.
std::optional<mail::DkimKeyInfo> MailSettingsDialog::SelectedKey() const {
  const QList<QTableWidgetItem*> items = m_keys->selectedItems();
  if (items.isEmpty()) return std::nullopt;
  const auto row = static_cast<std::size_t>(items.front()->row());
  if (row >= m_keyList.size()) return std::nullopt;
  return m_keyList[row];
}

void MailSettingsDialog::ActivateKey() {
  const std::optional<mail::DkimKeyInfo> key = SelectedKey();
  // Only a waiting key can be activated, and the button is disabled otherwise as well.
  if (!key || !key->waiting) return;
  const std::string question = "Sign the mail of " + key->domain + " with the key of selector " + key->selector +
                               " from now on? Its record must be published (Check DNS shows it); the old key is "
                               "removed.";
  if (m_op.Ask(question, Buttons::YesNo) != Answer::Yes) return;
  // The worker gets copies of the domain and selector, since the selected key can change while it
  // runs.
  Act([folder = m_folder, domain = key->domain, selector = key->selector] {
    const mail::DkimKeyMade made = mail::ActivateDkimKey(folder, domain, selector);
    if (!made.key) return Outcome{made.error, {}, {}};
    return Outcome{{}, "The key of selector " + selector + " signs the mail of " + domain, Text(domain)};
  });
}

// Only the Record column's cell is copied. The clipboard gets the full record from the role, and
// the status names the record by the tooltip.
void MailSettingsDialog::CopyRecord() {
  const QList<QTableWidgetItem*> items = m_keys->selectedItems();
  for (QTableWidgetItem* item : items) {
    if (item->column() != kKeyRecord) continue;
    QGuiApplication::clipboard()->setText(item->data(kOriginalRole).toString());
    m_status->setText("Copied the TXT record of " + item->toolTip());
  }
}

// Writes each changed value, trimmed, one setting at a time in row order on the UI thread, and
// stops at the first failure.
void MailSettingsDialog::SaveSettings() {
  QStringList environment;
  for (int row = 0; row < m_settings->rowCount(); ++row) {
    const QTableWidgetItem* item = m_settings->item(row, kSettingValue);
    const QString value = item->text().trimmed();
    // The comparison is on the trimmed text, so " 10 " against an original "10" is not written.
    if (value == item->data(kOriginalRole).toString()) continue;
    const std::string name = m_settings->item(row, kSettingName)->text().toStdString();
    const mail::SettingWritten written = mail::WriteSetting(SettingsPath(), name, value.toStdString());
    if (!written.error.empty()) {
      // What was written is shown as read; the edits not written stay.
      std::vector<std::pair<int, QString>> unsaved;
      // The texts of the failing row and every later row are kept, Refresh shows the earlier,
      // written rows as read, and the kept texts are put back. Row indices stay valid because the
      // row count comes from MailSettingNames. Putting them back fires itemChanged, so Save stays
      // enabled.
      for (int later = row; later < m_settings->rowCount(); ++later)
        unsaved.emplace_back(later, m_settings->item(later, kSettingValue)->text());
      Refresh();
      for (const auto& [at, text] : unsaved) m_settings->item(at, kSettingValue)->setText(text);
      // The current cell moves to the row that failed.
      m_settings->setCurrentCell(row, kSettingValue);
      m_status->clear();
      m_op.Inform(written.error);
      return;
    }
    // A saved name that is also set in the environment is collected, because the environment still
    // overrides the file.
    if (std::getenv(name.c_str()) != nullptr) environment << Text(name);
  }
  Refresh();
  QString done = QString("Saved to %1; zelkomail takes it at its next start").arg(mail::kSettingsFileName);
  // For example, two such names A and B add ". The environment's A, B still wins over it".
  if (!environment.isEmpty()) done += ". The environment's " + environment.join(", ") + " still wins over it";
  m_status->setText(done);
}

void MailSettingsDialog::CheckDns() {
  const QString domain = m_domain->text().trimmed();
  // Ignored when the domain is blank or a check is already running.
  if (domain.isEmpty() || m_checking.isRunning()) return;
  m_checkingDomain = domain;
  // Switches to the DNS check tab, which is the parent widget of m_checkText.
  m_tabs->setCurrentWidget(m_checkText->parentWidget());
  m_checkText->setPlainText(QString("Asking the DNS server named in %1...").arg(mail::kDnsSettingsFileName));
  m_checking.setFuture(
      OnWorker([folder = m_folder, name = domain.toStdString()] { return mail::RunDnsCheck(folder, name); }));
  UpdateButtons();
}

}  // namespace zelko
