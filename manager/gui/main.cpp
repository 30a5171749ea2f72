// QzManager: one manager window per user; a second start ends at once. The
// document is created in the working folder, which it records as the source
// folder (launcher, servers and package lie there): the program's own folder
// in a build tree, the per-user folder when installed (working_folder.h).
#include <QApplication>

#include "manager/core/qz_manager_doc.h"
#include "manager/core/working_folder.h"
#include "manager/gui/gui_clocks.h"
#include "manager/gui/main_frame.h"
#include "manager/gui/manager_controller.h"
#include "manager/gui/message_box_operator.h"
#include "manager/gui/screenshot_mode.h"
#include "manager/gui/single_instance.h"

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  QApplication::setApplicationName("QzManager");
  const auto lock = zelko::TakeSingleInstanceLock();
  if (!lock) return 0;

  std::string whyNot;
  if (!zelko::EnterWorkingFolder(&whyNot)) {
    zelko::MessageBoxOperator(nullptr).Inform(whyNot);
    return 1;
  }

  zelko::CMainFrame frame;
  zelko::MessageBoxOperator op(&frame);
  zelko::EventLoopClock clock;
  zelko::CQzManagerDoc doc(zelko::ProfileStore::ForCurrentUser(), op, clock);
  zelko::CManagerController controller(frame, doc, op);
  controller.InitialUpdate();  // the empty-store hint comes before the window
  zelko::PrepareScreenshot(frame);
  frame.show();
  controller.StartTimer();
  return QApplication::exec();
}
