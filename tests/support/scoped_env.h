// Environment changes of a test, undone at the end of their scope: the
// variable gets back the value it had, or is removed again if it had none.
// Only the test process's own environment is changed; a variable meant for a
// child alone belongs in that child's environment instead.
#pragma once

#include <optional>
#include <string>

namespace zelko::test {

// Sets (or, given std::nullopt, removes) one variable; Set and Unset change
// it again within the scope; Restore puts the old value back early.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void Set(const std::string& value);
  void Unset();
  void Restore();

 private:
  std::string m_name;
  std::optional<std::string> m_old;
  bool m_changed = false;
};

// TZ for a scope, with tzset() after each change, so that localtime and
// mktime follow it.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const std::string& zone);
  ~ScopedTimeZone();
  ScopedTimeZone(const ScopedTimeZone&) = delete;
  ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

 private:
  ScopedEnv m_tz;
};

}  // namespace zelko::test
