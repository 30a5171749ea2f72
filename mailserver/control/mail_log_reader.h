// Reading the mail log (mail_log.h) back: its lines oldest first across the
// rotated files, the lines of one message or one address, and following the
// log as it grows and rotates.
//
// A message has one id per stage: its received-file name while it is routed,
// the spool name of each queued copy, the spool name of a report made of it.
// The lines that make a new id name both ("queued id=R queue_id=S", "gave-up
// id=S report_id=T"), so the reader can show a copy's whole story under any
// of its ids: the lines of that id, of the ids it came from (without their
// other copies) and of the ids made from it.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "mailserver/queue/mail_log.h"

namespace zelko::mail {

// Every line of the log and its rotated copies, oldest first, without their
// line ends.
std::vector<std::string> ReadMailLogLines(const std::string& logPath, int keptFiles = kMailLogKeptFiles);

// The ids a line names: `id` (its subject) and the ids it makes.
struct MailLogIds {
  std::string id;
  std::vector<std::string> made;  // queue_id=, report_id=
};
MailLogIds IdsOf(std::string_view line);

// The value of `key=` in a line ("" when absent); quotes and escapes of a
// quoted value are taken off.
std::string FieldOf(std::string_view line, std::string_view key);

// Chooses lines: all (empty query), those of a message (an id), or those of
// an address (a query with "@", compared without regard to case, with the
// lines of the copies and reports made for it).
class MailLogFilter {
 public:
  explicit MailLogFilter(std::string query);
  // Learns which ids lead to the queried one from lines read so far.
  void Prepare(const std::vector<std::string>& lines);
  // True when the line is to be shown; learns the ids it makes.
  bool Matches(std::string_view line);

 private:
  bool ByAddress() const { return m_query.find('@') != std::string::npos; }
  std::string m_query;
  std::string m_address;              // "<query>" in lower case
  std::set<std::string> m_ids;        // the message's ids
  std::set<std::string> m_ancestors;  // ids it came from
  std::set<std::string> m_copies;     // of those, the ones made by another (queued copies)
};

// The last line that names `id` (as subject or made), or "".
std::string LastLineAbout(const std::vector<std::string>& lines, std::string_view id);

// Follows the current log file from where it is now (or from its start):
// every call gives the whole lines added since, also across a rotation (the
// rest of the old file first, then the new one from its start).
class MailLogFollower {
 public:
  explicit MailLogFollower(std::string logPath, bool fromStart = false);
  std::vector<std::string> Poll();

 private:
  void ReadFrom(int fd, std::vector<std::string>& lines);
  std::string m_path;
  UniqueFd m_fd;
  ino_t m_inode = 0;
  std::string m_partial;
};

}  // namespace zelko::mail
