// QzManager: one manager window per user; a second start ends at once.
#include <QApplication>

#include "manager/gui/main_frame.h"
#include "manager/gui/screenshot_mode.h"
#include "manager/gui/single_instance.h"

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("QzManager");
  const auto lock = zelko::TakeSingleInstanceLock();
  if (!lock) return 0;

  zelko::CMainFrame frame;
  zelko::PrepareScreenshot(frame);
  frame.show();
  frame.view()->StartStatusTimer();
  return QApplication::exec();
}
