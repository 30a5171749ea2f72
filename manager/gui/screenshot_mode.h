// Pictures of the window for the documentation: with QZMANAGER_SCREENSHOT
// set to main, about, info, new, browse, progress, mailqueue, mailsettings
// or logs, the manager selects an instance row of its real list (or, with an
// empty list, fills it with sample rows) and opens the named dialog once the
// main window is shown. The dialogs pictured change nothing (mailsettings
// runs its DNS check, which only asks). With start-mail, the first row of the
// real list (the mail server) is selected and started as a click on Start
// would, so that its start, or the message of a failed one, is pictured.
// With autostart, the last row's context menu is open (Start with the
// computer).
#pragma once

#include "manager/gui/main_frame.h"

namespace zelko {

// True when the environment asks for a picture; the frame is then prepared.
bool PrepareScreenshot(CMainFrame& frame);

}  // namespace zelko
