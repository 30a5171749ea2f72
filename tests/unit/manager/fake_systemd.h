// A stand-in for systemd in the manager core's tests: systemd does not run
// in the test's container (no user instance, no user bus), so this answers
// systemctl --user and loginctl as a user instance would, and records every
// call. enable and disable make and remove the unit's link in
// default.target.wants, as systemctl does; start runs `onStart` (what the
// unit would start) and stop `onStop`.
#pragma once

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "manager/core/systemd_tools.h"

namespace zelko::test {

class FakeSystemd final : public SystemdTools {
 public:
  explicit FakeSystemd(std::filesystem::path unitFolder) : m_unitFolder(std::move(unitFolder)) {}

  ToolRun Run(const std::vector<std::string>& args) override {
    std::string call;
    for (const std::string& arg : args) call += (call.empty() ? "" : " ") + arg;
    calls.push_back(call);
    if (args[0] == kLoginctlProgram) return Loginctl(args);
    if (!userInstance) return {true, 1, "Failed to connect to bus: No medium found\n"};
    const std::string& verb = args.at(2);
    const std::string unit = args.size() > 3 ? args[3] : "";
    const std::filesystem::path link = m_unitFolder / "default.target.wants" / unit;
    if (verb == "enable") {
      std::filesystem::create_directories(link.parent_path());
      std::filesystem::remove(link);
      std::filesystem::create_symlink(m_unitFolder / unit, link);
    } else if (verb == "disable") {
      std::filesystem::remove(link);
    } else if (verb == "is-active") {
      const bool on = active.count(unit) > 0;
      return {true, on ? 0 : 3, on ? "active\n" : "inactive\n"};
    } else if (verb == "start") {
      if (onStart && !onStart(unit)) return {true, 1, "Job for " + unit + " failed.\n"};
      active.insert(unit);
    } else if (verb == "stop") {
      if (onStop && active.count(unit) > 0) onStop(unit);
      active.erase(unit);
    }
    return {true, 0, ""};
  }

  // The calls of systemctl only, without "systemctl --user ".
  std::vector<std::string> SystemctlCalls() const {
    std::vector<std::string> verbs;
    for (const std::string& call : calls)
      if (call.rfind("systemctl --user ", 0) == 0) verbs.push_back(call.substr(17));
    return verbs;
  }

  std::vector<std::string> calls;
  bool userInstance = true;
  bool lingering = false;
  bool mayLinger = false;
  std::set<std::string> active;
  std::function<bool(const std::string&)> onStart;
  std::function<void(const std::string&)> onStop;

 private:
  ToolRun Loginctl(const std::vector<std::string>& args) {
    if (args.at(1) == "show-user") return {true, 0, lingering ? "yes\n" : "no\n"};
    if (!mayLinger) return {true, 1, "Could not enable linger: Access denied\n"};
    lingering = true;
    return {true, 0, ""};
  }

  std::filesystem::path m_unitFolder;
};

}  // namespace zelko::test
