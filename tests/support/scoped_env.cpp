/*
 * Sets or removes an environment variable for a scope, and puts back the value it had at
 * construction on destruction or Restore. ScopedTimeZone does this for TZ and calls tzset, so the
 * C library's local-time functions see the change.
 */
#include "tests/support/scoped_env.h"

#include <cstdlib>
#include <ctime>
#include <utility>

namespace zelko::test {

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : m_name(std::move(name)) {
  if (const char* old = std::getenv(m_name.c_str())) m_old = old;
  if (value)
    Set(*value);
  else
    Unset();
}

ScopedEnv::~ScopedEnv() {
  // m_changed is cleared by Restore, so an explicit Restore is not repeated here.
  if (m_changed) Restore();
}

void ScopedEnv::Set(const std::string& value) {
  ::setenv(m_name.c_str(), value.c_str(), 1);
  m_changed = true;
}

void ScopedEnv::Unset() {
  ::unsetenv(m_name.c_str());
  m_changed = true;
}

void ScopedEnv::Restore() {
  if (m_old)
    ::setenv(m_name.c_str(), m_old->c_str(), 1);
  else
    ::unsetenv(m_name.c_str());
  m_changed = false;
}

ScopedTimeZone::ScopedTimeZone(const std::string& zone) : m_tz("TZ", zone) { ::tzset(); }

ScopedTimeZone::~ScopedTimeZone() {
  // tzset runs after TZ is restored, so local time follows the old zone again.
  m_tz.Restore();
  ::tzset();
}

}  // namespace zelko::test
