// The logs window; see logs_window.h. UI thread, but for the reads the
// worker runs.
#include "manager/gui/logs_window.h"

#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include "common/instance_layout.h"
#include "mailserver/control/mail_log_reader.h"
#include "mailserver/spool/spool_io.h"

namespace zelko {

// The order is the chooser's: index 0, the mail log, is shown when the window opens, and it is the
// only source followed by appending.
std::vector<LogSource> LogSourcesOf(const std::string& mailLog, const std::string& workingFolder) {
  return {{"Mail log", mailLog, true},
          {"Start report: success.log", SuccessLogOf(workingFolder), false},
          {"Start report: error.log", ErrorLogOf(workingFolder), false}};
}

CLogsWindow::CLogsWindow(std::vector<LogSource> sources, QWidget* parent)
    : QDialog(parent), m_sources(std::move(sources)) {
  setWindowTitle("Logs");
  setModal(false);
  m_chooser = new QComboBox(this);
  for (const LogSource& source : m_sources) m_chooser->addItem(source.name);
  m_path = new QLabel(this);
  m_path->setTextInteractionFlags(Qt::TextSelectableByMouse);
  m_text = new QPlainTextEdit(this);
  m_text->setReadOnly(true);
  m_text->setLineWrapMode(QPlainTextEdit::NoWrap);
  // Past kMaxLines the oldest lines drop off, which bounds the text while the mail log keeps
  // growing.
  m_text->setMaximumBlockCount(kMaxLines);
  m_text->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
  auto* close = new QDialogButtonBox(QDialogButtonBox::Close, this);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(m_chooser);
  layout->addWidget(m_path);
  layout->addWidget(m_text, 1);
  layout->addWidget(close);
  connect(close, &QDialogButtonBox::rejected, this, &QDialog::reject);
  connect(m_chooser, &QComboBox::currentIndexChanged, this, &CLogsWindow::Choose);
  connect(&m_reading, &QFutureWatcher<Reading>::finished, this, [this] {
    const Reading reading = m_reading.result();
    // A read started before the last Choose may belong to another log, so it is dropped and a read
    // of the current log begins at once.
    if (reading.generation != m_generation) return Poll();  // another log was chosen meanwhile
    QScrollBar* bar = m_text->verticalScrollBar();
    // Whether the view was at the bottom is noted before the text changes, because adding text
    // moves the maximum.
    const bool atEnd = bar->value() == bar->maximum();
    if (reading.whole) {
      QString text;
      if (reading.missing) text = "(no such file now)";
      for (const std::string& line : reading.lines) text += QString::fromStdString(line) + "\n";
      // An unchanged report is not set again, which keeps the view's scroll position.
      if (m_text->toPlainText() != text) m_text->setPlainText(text);
    } else {
      for (const std::string& line : reading.lines) m_text->appendPlainText(QString::fromStdString(line));
    }
    if (atEnd) bar->setValue(bar->maximum());  // follows, unless the operator scrolled up
    emit polled();
  });
  m_timer.setInterval(kPollMs);
  connect(&m_timer, &QTimer::timeout, this, &CLogsWindow::Poll);
  m_timer.start();
  resize(900, 480);
  Choose(0);
}

CLogsWindow::~CLogsWindow() {
  m_timer.stop();
  // Disconnecting keeps a read that ends after the window is gone from reaching it; the worker's
  // lambda holds a copy of the source and its own share of the follower.
  m_reading.disconnect(this);  // a read still running keeps its follower alive
}

void CLogsWindow::Choose(int index) {
  if (index < 0 || static_cast<std::size_t>(index) >= m_sources.size()) return;
  // Raising the generation marks every read started before this choice as stale for the finished
  // handler.
  ++m_generation;
  const LogSource& source = m_sources[static_cast<std::size_t>(index)];
  m_path->setText(QString::fromStdString(source.path));
  m_text->clear();
  // A new follower is made at each choice of an appended log; a log read whole has none.
  m_follower = source.appended ? std::make_shared<mail::MailLogFollower>(source.path, true) : nullptr;
  Poll();
}

void CLogsWindow::Poll() {
  // One read at a time: a tick that finds a read running is skipped, and the next tick catches up.
  if (m_reading.isRunning()) return;
  const int index = m_chooser->currentIndex();
  if (index < 0) return;
  // The source is copied so the worker never touches m_sources.
  const LogSource source = m_sources[static_cast<std::size_t>(index)];
  m_reading.setFuture(QtConcurrent::run([source, follower = m_follower, generation = m_generation] {
    Reading reading;
    reading.generation = generation;
    if (follower) {
      reading.lines = follower->Poll();
      return reading;
    }
    reading.whole = true;
    std::optional<std::string> bytes = mail::ReadWholeFile(source.path);
    reading.missing = !bytes;
    if (bytes) {
      std::size_t start = 0;
      // Lines are cut at each '\n'; a last piece without one is kept, so "a\nb" gives "a" and "b",
      // while "a\n" gives only "a".
      for (std::size_t end; (end = bytes->find('\n', start)) != std::string::npos; start = end + 1)
        reading.lines.push_back(bytes->substr(start, end - start));
      if (start < bytes->size()) reading.lines.push_back(bytes->substr(start));
    }
    return reading;
  }));
}

}  // namespace zelko
