// The rows' units and lingering; see autostart.h. Whether a row is on is
// read from the unit folder itself (the link `systemctl enable` makes), so
// a unit the user enabled or disabled by hand shows as it is.
#include "manager/core/autostart.h"

#include <pwd.h>
#include <unistd.h>

#include <system_error>
#include <vector>

#include "platform/atomic_file.h"
#include "platform/user_folders.h"

namespace zelko {
namespace {

namespace fs = std::filesystem;

// Fail stores the text only when the caller passed somewhere to keep it, and returns false so
// callers can write `return Fail(...)`.
bool Fail(std::string* error, const std::string& text) {
  if (error != nullptr) *error = text;
  return false;
}

// Trailing line feeds and blanks are stripped from the output. When nothing is left, the exit code
// stands in, so empty output with code 1 gives "exit code 1".
std::string Said(const ToolRun& run) {
  std::string said = run.output;
  while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.pop_back();
  return said.empty() ? "exit code " + std::to_string(run.exitCode) : said;
}

// The states in which the unit's server runs, or is on its way up or down.
bool IsRunningState(const std::string& state) {
  // Any other state that is-active prints, such as "inactive" or "failed", counts as not running.
  return state == "active" || state == "activating" || state == "deactivating" || state == "reloading";
}

// Some instance other than `unitName` still has its unit here.
bool OtherInstanceUnits(const fs::path& folder, const std::string& unitName) {
  std::error_code ec;
  // If the folder cannot be read, the loop does not run and the answer is false. The template's
  // own "zelko@.service.d" folder and the removed instance's folder are skipped. An entry counts
  // only when it holds the instance drop-in, so the file "zelko@.service" never counts.
  for (const fs::directory_entry& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("zelko@", 0) == 0 && name != "zelko@.service.d" && name != unitName + ".d" &&
        fs::exists(entry.path() / kInstanceDropIn, ec))
      return true;
  }
  return false;
}

}  // namespace

fs::path Autostart::UserUnitFolder() { return UserConfigHome() / "systemd" / "user"; }

std::string Autostart::UserName() {
  // If the lookup fails, finds no entry or needs more than this buffer, the uid number is used
  // instead.
  std::vector<char> buffer(16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
    return found->pw_name;
  return std::to_string(::geteuid());
}

ToolRun Autostart::Systemctl(std::initializer_list<std::string> args) {
  std::vector<std::string> words{kSystemctlProgram, "--user"};
  words.insert(words.end(), args.begin(), args.end());
  return m_tools->Run(words);
}

std::optional<std::string> Autostart::MissingUserInstance() {
  // Only a success is remembered; after a failure the next call asks again, and SetTools forgets
  // the success.
  if (m_reached) return std::nullopt;
  ToolRun run = Systemctl({"show", "--property=Version"});
  if ((m_reached = run.Succeeded())) return std::nullopt;
  return "There is no systemd user instance for " + UserName() + " here (systemctl --user: " + run.FirstLine() +
         "), so nothing can start with the computer. Nothing was changed.";
}

bool Autostart::IsOn(const AutostartRow& row) const {
  std::error_code ec;
  // is_symlink does not follow the link, so a dangling enable link still counts as on. An error
  // counts as off.
  return fs::is_symlink(m_unitFolder / (std::string(kWantedByTarget) + ".wants") / UnitName(row), ec);
}

bool Autostart::HasUnit(const AutostartRow& row) const {
  std::error_code ec;
  if (row.server != nullptr) return fs::exists(m_unitFolder / UnitName(row), ec);
  // The shared template alone never counts for an instance; only its own drop-in does.
  return fs::exists(m_unitFolder / (UnitName(row) + ".d") / kInstanceDropIn, ec);
}

bool Autostart::TurnOn(const AutostartRow& row, const UnitPlaces& places, std::string* error) {
  if (!m_unitFolder.is_absolute())
    return Fail(error, "cannot find the user unit folder: neither XDG_CONFIG_HOME nor HOME is set");
  std::optional<std::vector<UnitFile>> files = UnitFilesFor(row, places, error);
  if (!files) return false;
  for (const UnitFile& file : *files) {
    const fs::path path = m_unitFolder / file.path;
    std::error_code ec;
    // Errors from create_directories are ignored, because the write that follows reports a missing
    // folder. Files written before a failure stay in place.
    fs::create_directories(path.parent_path(), ec);
    std::string whyNot;
    if (!WriteFileAtomically(path, file.text, &whyNot))
      return Fail(error, "cannot write " + path.string() + ": " + whyNot);
  }
  // The reload comes before enable, so systemd reads the new files first.
  if (ToolRun run = Systemctl({"daemon-reload"}); !run.Succeeded())
    return Fail(error, "systemctl --user daemon-reload: " + Said(run));
  if (ToolRun run = Systemctl({"enable", UnitName(row)}); !run.Succeeded())
    return Fail(error, "systemctl --user enable " + UnitName(row) + ": " + Said(run));
  return true;
}

bool Autostart::TurnOff(const AutostartRow& row, std::string* error) {
  // When there is neither a link nor a file, nothing is asked of systemctl.
  if (!IsOn(row) && !HasUnit(row)) return true;
  if (ToolRun run = Systemctl({"disable", UnitName(row)}); !run.Succeeded())
    return Fail(error, "systemctl --user disable " + UnitName(row) + ": " + Said(run));
  // A server that systemd runs keeps its unit until it is stopped.
  if (Running(row)) return true;
  return RemoveFiles(row, error);
}

bool Autostart::Running(const AutostartRow& row) {
  ToolRun run = Systemctl({"is-active", UnitName(row)});
  // is-active exits non-zero for a stopped unit, so only whether it ran and its first line decide.
  return run.ran && IsRunningState(run.FirstLine());
}

bool Autostart::RemoveFiles(const AutostartRow& row, std::string* error) {
  std::error_code ec;
  if (row.server != nullptr) {
    fs::remove(m_unitFolder / UnitName(row), ec);
  } else {
    const fs::path dropIns = m_unitFolder / (UnitName(row) + ".d");
    fs::remove(dropIns / kInstanceDropIn, ec);
    fs::remove(dropIns, ec);  // only when empty: a drop-in of the user's own stays
    if (!OtherInstanceUnits(m_unitFolder, UnitName(row))) fs::remove(m_unitFolder / kInstanceTemplate, ec);
  }
  // systemd is reloaded even when the files were already gone.
  if (ToolRun run = Systemctl({"daemon-reload"}); !run.Succeeded())
    return Fail(error, "systemctl --user daemon-reload: " + Said(run));
  return true;
}

bool Autostart::StartUnit(const AutostartRow& row, std::string* error) {
  // This call's result is ignored; only the start can fail.
  Systemctl({"reset-failed", UnitName(row)});  // a unit that gave up after its restarts starts again
  if (ToolRun run = Systemctl({"start", UnitName(row)}); !run.Succeeded())
    return Fail(error, "systemctl --user start " + UnitName(row) + ": " + Said(run));
  return true;
}

void Autostart::StopUnit(const AutostartRow& row) {
  // A row without a unit was not started through systemd.
  if (!HasUnit(row)) return;
  Systemctl({"stop", UnitName(row)});
  Systemctl({"reset-failed", UnitName(row)});
  // A row that is on keeps its files for the next start of the computer.
  if (!IsOn(row)) RemoveFiles(row, nullptr);
}

void Autostart::Tidy(const AutostartRow& row) {
  if (HasUnit(row) && !IsOn(row) && !Running(row)) RemoveFiles(row, nullptr);
}

LingerState Autostart::Linger(const std::string& user) {
  ToolRun run = m_tools->Run({kLoginctlProgram, "show-user", user, "--property=Linger", "--value"});
  // A failing loginctl counts as Off, just like any answer other than "yes".
  return run.Succeeded() && run.FirstLine() == "yes" ? LingerState::On : LingerState::Off;
}

bool Autostart::EnableLinger(const std::string& user) {
  // With --no-ask-password, loginctl fails instead of prompting when the user may not turn
  // lingering on.
  return m_tools->Run({kLoginctlProgram, "--no-ask-password", "enable-linger", user}).Succeeded();
}

std::string LingerOffNotice(const std::string& user) {
  return "Lingering is off for " + user + ", so the rows that are on start when " + user +
         " logs in, not when the computer starts. An administrator turns it on with:\n    sudo loginctl "
         "enable-linger " +
         user;
}

std::string LingerOnNotice(const std::string& user) {
  return "Lingering is on for " + user + " now: the rows that are on start when the computer starts, without a login.";
}

}  // namespace zelko
