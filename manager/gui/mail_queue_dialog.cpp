// The mail queue dialog; see mail_queue_dialog.h. UI thread, but for the
// worker functions Load and the queue actions.
#include "manager/gui/mail_queue_dialog.h"

#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QSplitter>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include "mailserver/control/mail_log_reader.h"

namespace zelko {
namespace {

QString Text(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

// A removal and a retry differ only in the text for Done; Failed, and any value not listed, fall
// through to the general text below.
QString QueueActionText(mail::QueueActionResult result, const QString& id, bool removal) {
  switch (result) {
    case mail::QueueActionResult::Done:
      return removal ? QString("%1 removed").arg(id) : QString("%1 is due now").arg(id);
    case mail::QueueActionResult::AttemptRunning:
      return QString("A delivery attempt of %1 is running now; it was left as it is.").arg(id);
    case mail::QueueActionResult::NotQueued:
      return QString("%1 is no longer in the queue.").arg(id);
    case mail::QueueActionResult::BadId:
      return QString("%1 is not a queue id.").arg(id);
    case mail::QueueActionResult::Failed:
      break;
  }
  return QString("%1 could not be changed.").arg(id);
}

CMailQueueDialog::CMailQueueDialog(Operator& op, mail::SpoolFolders folders, QWidget* parent)
    : QDialog(parent), m_op(op), m_folders(std::move(folders)) {
  setWindowTitle("Mail queue");
  // The table starts empty; Show sets the row count from each snapshot.
  m_table = new QTableWidget(0, kColumnCount, this);
  m_table->setHorizontalHeaderLabels({"ID", "Size", "Tries", "Next try", "Sender", "Recipient", "Last log"});
  m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
  m_table->setSelectionMode(QAbstractItemView::SingleSelection);
  m_table->setEditTriggers(QAbstractItemView::NoEditTriggers);
  m_table->verticalHeader()->hide();
  m_table->setWordWrap(false);
  m_table->horizontalHeader()->setStretchLastSection(true);
  m_log = new QPlainTextEdit(this);
  m_log->setReadOnly(true);
  m_log->setLineWrapMode(QPlainTextEdit::NoWrap);
  m_log->setPlaceholderText("The mail log of the selected message");

  auto* splitter = new QSplitter(Qt::Vertical, this);
  splitter->addWidget(m_table);
  splitter->addWidget(m_log);
  m_retry = new QPushButton("Retry now", this);
  m_remove = new QPushButton("Remove", this);
  m_status = new QLabel(this);
  auto* close = new QDialogButtonBox(QDialogButtonBox::Close, this);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(m_retry);
  buttons->addWidget(m_remove);
  buttons->addWidget(m_status, 1);
  buttons->addWidget(close);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(splitter, 1);
  layout->addLayout(buttons);

  connect(close, &QDialogButtonBox::rejected, this, &QDialog::reject);
  connect(m_retry, &QPushButton::clicked, this, &CMailQueueDialog::RetrySelected);
  connect(m_remove, &QPushButton::clicked, this, &CMailQueueDialog::RemoveSelected);
  // A new selection enables the buttons at once from the row's running flag and reloads, so the
  // log pane gets the new message's log.
  connect(m_table, &QTableWidget::itemSelectionChanged, this, [this] {
    UpdateButtons();
    Reload();
  });
  // A reload asked for while one ran is started once this one ends, so loads never overlap and the
  // last request is not lost.
  connect(&m_loading, &QFutureWatcher<Snapshot>::finished, this, [this] {
    Show(m_loading.result());
    if (std::exchange(m_reloadPending, false)) Reload();
  });
  connect(&m_acting, &QFutureWatcher<mail::QueueActionResult>::finished, this, [this] {
    // Whether the action was a removal travels as a property of the watcher, set just before each
    // action starts.
    const bool removal = m_acting.property("removal").toBool();
    const mail::QueueActionResult result = m_acting.result();
    const QString text = QueueActionText(result, m_actingId, removal);
    m_status->setText(text);
    // A removal that did not happen is also told through the operator; a retry's result goes to
    // the status line only.
    if (removal && result != mail::QueueActionResult::Done) m_op.Inform(text.toStdString());
    UpdateButtons();
    // Reloading after every action shows the queue as the action left it.
    Reload();
  });
  m_timer.setInterval(kReloadMs);
  connect(&m_timer, &QTimer::timeout, this, &CMailQueueDialog::Reload);
  m_timer.start();
  UpdateButtons();
  resize(1000, 420);
  Reload();
}

CMailQueueDialog::~CMailQueueDialog() {
  // The workers hold copies of what they need; their results are dropped.
  m_timer.stop();
  m_loading.disconnect(this);
  m_acting.disconnect(this);
}

// With single row selection at most one ID cell is selected; nothing selected gives an empty id.
QString CMailQueueDialog::SelectedId() const {
  const QList<QTableWidgetItem*> items = m_table->selectedItems();
  for (QTableWidgetItem* item : items)
    if (item->column() == kId) return item->text();
  return {};
}

// Runs on a worker with copies of its arguments and touches no member; the mail log is read once
// and the same lines feed both the queue listing and the selected message's log.
CMailQueueDialog::Snapshot CMailQueueDialog::Load(const mail::SpoolFolders& folders, const std::string& selected) {
  Snapshot snapshot;
  const std::vector<std::string> lines = mail::ReadMailLogLines(folders.mailLog);
  snapshot.queue = mail::ListQueue(folders, lines, RealClock());
  // The id the log was gathered for goes back with it, so Show can tell whether the selection
  // changed during the load.
  snapshot.selected = selected;
  if (!selected.empty()) {
    mail::MailLogFilter filter(selected);
    // The filter sees every line in Prepare before any line is matched.
    filter.Prepare(lines);
    for (const std::string& line : lines)
      if (filter.Matches(line)) snapshot.selectedLog.push_back(line);
  }
  return snapshot;
}

void CMailQueueDialog::Reload() {
  if (m_loading.isRunning()) {
    m_reloadPending = true;
    return;
  }
  // The folders and the selected id are passed by value, so the worker shares nothing with the
  // dialog.
  m_loading.setFuture(QtConcurrent::run(&CMailQueueDialog::Load, m_folders, SelectedId().toStdString()));
}

void CMailQueueDialog::Show(const Snapshot& snapshot) {
  const QString selected = SelectedId();
  // Signals are blocked while rows are rewritten and reselected, so Show fires no
  // itemSelectionChanged and starts no reload of its own.
  QSignalBlocker block(m_table);
  // Rows past the new count are removed; new rows get their items in the loop below.
  m_table->setRowCount(static_cast<int>(snapshot.queue.size()));
  int selectedRow = -1;
  for (int row = 0; row < static_cast<int>(snapshot.queue.size()); ++row) {
    const mail::QueuedMessage& message = snapshot.queue[static_cast<std::size_t>(row)];
    const QString cells[kColumnCount] = {Text(message.id),
                                         Text(mail::SizeText(message)),
                                         Text(mail::TriesText(message)),
                                         Text(mail::NextTryText(message)),
                                         Text(message.sender),
                                         Text(message.recipient),
                                         Text(message.lastLog)};
    for (int column = 0; column < kColumnCount; ++column) {
      QTableWidgetItem* item = m_table->item(row, column);
      if (item == nullptr) m_table->setItem(row, column, item = new QTableWidgetItem);
      // Only changed cells are set, so the cells of unchanged messages are left alone.
      if (item->text() != cells[column]) item->setText(cells[column]);
    }
    // The running flag is kept on the ID cell for UpdateButtons to read.
    m_table->item(row, kId)->setData(Qt::UserRole, message.running);
    if (cells[kId] == selected) selectedRow = row;
  }
  // The selection follows the id, not the row number: a message that moved keeps its selection,
  // and one that left the queue clears it.
  if (selectedRow >= 0)
    m_table->selectRow(selectedRow);
  else
    m_table->clearSelection();
  // The log shown is the one loaded for the row still selected.
  QString log;
  // When the selection changed during the load (loaded for A while B is now selected), the old log
  // stays up until the reload that the selection change queued brings B's.
  if (selectedRow >= 0 && Text(snapshot.selected) == selected) {
    for (const std::string& line : snapshot.selectedLog) log += Text(line) + "\n";
    if (m_log->toPlainText() != log) m_log->setPlainText(log);
  } else if (selectedRow < 0) {
    m_log->clear();
  }
  // Columns before Last log are fitted to their contents on the first snapshot with rows; the last
  // column stretches.
  if (!m_sized && m_table->rowCount() > 0) {
    m_sized = true;  // once: the operator may widen them afterwards
    for (int column = 0; column < kLastLog; ++column) m_table->resizeColumnToContents(column);
  }
  UpdateButtons();
  emit loaded();
}

void CMailQueueDialog::UpdateButtons() {
  const QString id = SelectedId();
  bool running = false;
  for (QTableWidgetItem* item : m_table->selectedItems())
    if (item->column() == kId) running = item->data(Qt::UserRole).toBool();
  const bool idle = !m_acting.isRunning();
  m_retry->setEnabled(idle && !id.isEmpty() && !running);
  m_remove->setEnabled(idle && !id.isEmpty() && !running);
}

void CMailQueueDialog::RetrySelected() {
  m_actingId = SelectedId();
  if (m_actingId.isEmpty() || m_acting.isRunning()) return;
  m_acting.setProperty("removal", false);
  m_acting.setFuture(QtConcurrent::run(
      [folders = m_folders, id = m_actingId.toStdString()] { return mail::RetryNow(folders, id, RealClock()); }));
  UpdateButtons();
}

void CMailQueueDialog::RemoveSelected() {
  const QString id = SelectedId();
  if (id.isEmpty() || m_acting.isRunning()) return;
  const std::string question = "Remove the message " + id.toStdString() + " from the mail queue?";
  // Only a removal asks first; a retry starts straight away.
  if (m_op.Ask(question, Buttons::YesNo) != Answer::Yes) return;
  m_actingId = id;
  m_acting.setProperty("removal", true);
  // The worker gets copies of the folders and the id, and a clock of its own.
  m_acting.setFuture(QtConcurrent::run([folders = m_folders, id = m_actingId.toStdString()] {
    return mail::RemoveFromQueue(folders, id, RealClock());
  }));
  // The buttons are checked again now that an action is under way.
  UpdateButtons();
}

}  // namespace zelko
