// One manager per user: a lock file in the user's runtime folder, held for
// the program's life. A lock left by a process that has ended is taken over.
#pragma once

#include <QLockFile>
#include <QString>
#include <memory>

namespace zelko {

// "<runtime folder>/QzManager.lock".
QString SingleInstanceLockPath();

// The held lock, or nothing when another manager of this user runs.
std::unique_ptr<QLockFile> TakeSingleInstanceLock(const QString& path = SingleInstanceLockPath());

}  // namespace zelko
