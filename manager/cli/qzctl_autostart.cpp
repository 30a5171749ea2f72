// qzctl autostart; see qzctl_autostart.h. The work is the document's
// (CQzManagerDoc::SetAutostart, TurnOnLingering); this file names the rows
// and prints.
#include "manager/cli/qzctl_autostart.h"

#include "manager/cli/qzctl.h"

namespace zelko::cli {
namespace {

// "zelkomail	25	on	zelkomail.service"
void PrintRow(CQzManagerDoc& doc, size_t index, std::FILE* out) {
  // Looks the entry up by table index, so `index` must be a row that exists, and takes folder and
  // port from ShowRow. It prints four tab-separated fields: folder, port, on or off as
  // IsAutostartOn reports it, and the unit name of the entry's autostart row.
  const CServerEntry& entry = *doc.List().At(index);
  const Row row = ShowRow(entry);
  std::fprintf(out, "%s\t%s\t%s\t%s\n", row.folder.c_str(), row.port.c_str(), doc.IsAutostartOn(entry) ? "on" : "off",
               UnitName(CQzManagerDoc::AutostartRowOf(entry)).c_str());
}

// Tidy runs on each row's autostart row before that row is printed and its state is read. The
// lingering notice is printed once, after every row, and only when at least one row is on and
// Linger reports exactly LingerState::Off.
int List(CQzManagerDoc& doc, std::FILE* out) {
  bool anyOn = false;
  for (size_t i = 0; i < doc.List().size(); ++i) {
    doc.Units().Tidy(CQzManagerDoc::AutostartRowOf(*doc.List().At(i)));
    PrintRow(doc, i, out);
    anyOn = anyOn || doc.IsAutostartOn(*doc.List().At(i));
  }
  const std::string user = Autostart::UserName();
  if (anyOn && doc.Units().Linger(user) == LingerState::Off) std::fprintf(out, "%s\n", LingerOffNotice(user).c_str());
  return kExitDone;
}

// A row that SetAutostart refuses is not printed and does not stop the rows after it. anyOn can
// only become true when `on` is set and a row succeeded, so "off" never touches lingering. The
// exit is 1 if any row failed, even when others changed.
int Switch(CQzManagerDoc& doc, CliOperator& op, const std::vector<size_t>& rows, bool on, std::FILE* out) {
  bool allDone = true, anyOn = false;
  for (size_t row : rows) {
    if (!doc.SetAutostart(*doc.List().At(row), on)) {
      allDone = false;
      continue;
    }
    anyOn = anyOn || on;
    PrintRow(doc, row, out);
  }
  if (anyOn) {
    const std::string notice = doc.TurnOnLingering();
    // An empty notice means there is nothing to tell the operator.
    if (!notice.empty()) op.Inform(notice);
  }
  return allDone ? kExitDone : kExitFailed;
}

}  // namespace

int RunAutostartCommand(const std::vector<std::string>& words, CQzManagerDoc& doc, CliOperator& op,
                        const RowFinder& findRow, std::FILE* out, std::FILE* err) {
  // No words means listing. Otherwise a verb and at least one row are needed, so "autostart on"
  // alone exits 2.
  const bool list = words.empty();
  if (!list && (words.size() < 2 || (words[0] != "on" && words[0] != "off"))) {
    std::fputs("usage: qzctl autostart [on|off ROW...]\n", err);
    return kExitUsage;
  }
  // Checked before the listing as well, so without a user instance both the listing and switching
  // exit 1 without printing any row.
  if (std::optional<std::string> missing = doc.Units().MissingUserInstance()) {
    std::fprintf(err, "qzctl: %s\n", missing->c_str());
    return kExitFailed;
  }
  if (list) return List(doc, out);
  std::vector<size_t> rows;
  // Every name is resolved and checked before Switch runs, so one unknown or refused name leaves
  // all rows as they were.
  for (size_t i = 1; i < words.size(); ++i) {
    std::optional<size_t> row = findRow(words[i]);
    if (!row) {
      std::fprintf(err, "qzctl: no row \"%s\"; see qzctl list (nothing was changed)\n", words[i].c_str());
      return kExitFailed;
    }
    // The window offers the item only where the table allows it.
    const CServerEntry& entry = *doc.List().At(*row);
    if (!EntryAllows(entry, Command::Autostart)) {
      std::fprintf(err, "qzctl: autostart is not available for %s (status %s; nothing was changed)\n",
                   entry.folder().c_str(), std::string(StateText(entry.state())).c_str());
      return kExitFailed;
    }
    rows.push_back(*row);
  }
  // Any verb other than "on" can only be "off" here, because of the check above.
  return Switch(doc, op, rows, words[0] == "on", out);
}

}  // namespace zelko::cli
