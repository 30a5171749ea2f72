// qzctl mail relay: the relay host ("smarthost") that every remote message
// goes to, in the mail server's working folder (mailserver/control/
// relay_control.h):
//
//   qzctl mail relay                    the relay in use, and whether a password is stored
//   qzctl mail relay HOST[:PORT] [USER] set it; with USER the password is read from
//                                       standard input (one line, not echoed on a terminal)
//   qzctl mail relay off                mail goes to each domain's exchanger again
//
// zelkomail takes a change at its next start.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace zelko::cli {

// `args` after "relay"; `folder` the mail server's working folder; `in` the
// password's stream.
int RunMailRelay(const std::vector<std::string>& args, const std::string& folder, std::FILE* in, std::FILE* out,
                 std::FILE* err);

// One line of `in` without its line end; on a terminal with echo off.
// Nothing at the end of the input.
std::optional<std::string> ReadSecretLine(std::FILE* in);

}  // namespace zelko::cli
