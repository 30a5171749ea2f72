// CLogsWindow: the logs an operator looks at (View > Logs...): the mail
// server's mail log and the web server's start reports of the last instance
// start ("success.log", "error.log" in the manager's working folder). The
// chosen log is shown and followed: every second a worker thread
// (QtConcurrent, as the status refresh) reads what was added (the mail log
// across its rotations) or the report as it stands now, and the UI thread
// appends it. The window does not block the main window.
#pragma once

#include <QComboBox>
#include <QDialog>
#include <QFutureWatcher>
#include <QLabel>
#include <QPlainTextEdit>
#include <QTimer>
#include <memory>
#include <string>
#include <vector>

namespace zelko::mail {
class MailLogFollower;
}

namespace zelko {

struct LogSource {
  QString name;      // shown in the chooser
  std::string path;  // the file
  bool appended;     // grows by lines (followed); else read whole each time
};

// The mail log of `mailLog`, then the start reports of `workingFolder`.
std::vector<LogSource> LogSourcesOf(const std::string& mailLog, const std::string& workingFolder);

class CLogsWindow : public QDialog {
  Q_OBJECT

 public:
  static constexpr int kPollMs = 1000;
  static constexpr int kMaxLines = 20000;

  CLogsWindow(std::vector<LogSource> sources, QWidget* parent = nullptr);
  ~CLogsWindow() override;

  QComboBox* chooser() const { return m_chooser; }
  QPlainTextEdit* text() const { return m_text; }
  QLabel* pathLabel() const { return m_path; }

 public slots:
  void Choose(int index);
  // Starts a read on the worker unless one runs.
  void Poll();

 signals:
  // A read's result is on the screen.
  void polled();

 private:
  struct Reading {
    unsigned generation = 0;
    bool whole = false;  // `lines` replace the text
    bool missing = false;
    std::vector<std::string> lines;
  };

  std::vector<LogSource> m_sources;
  QComboBox* m_chooser = nullptr;
  QPlainTextEdit* m_text = nullptr;
  QLabel* m_path = nullptr;
  QTimer m_timer;
  QFutureWatcher<Reading> m_reading;
  std::shared_ptr<mail::MailLogFollower> m_follower;
  unsigned m_generation = 0;
};

}  // namespace zelko
