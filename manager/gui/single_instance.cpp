// The one-manager-per-user lock; see single_instance.h. A lock that cannot
// be taken is reported as nothing, and main ends the second start.
#include "manager/gui/single_instance.h"

#include <QDir>
#include <QStandardPaths>

namespace zelko {

QString SingleInstanceLockPath() {
  QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
  if (folder.isEmpty()) folder = QDir::tempPath();
  return folder + "/QzManager.lock";
}

std::unique_ptr<QLockFile> TakeSingleInstanceLock(const QString& path) {
  auto lock = std::make_unique<QLockFile>(path);
  lock->setStaleLockTime(0);  // only a lock whose process has ended is stale
  if (!lock->tryLock(0)) return nullptr;
  return lock;
}

}  // namespace zelko
