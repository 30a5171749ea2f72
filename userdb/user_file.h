// The instance's user file (UserFileOf, common/instance_layout.h), a B-tree
// file whose keys are the user names (1 to 16 bytes, padded with zero bytes;
// segment 1 of 16 bytes, K = 16, narrow layout version 2). The mail server
// looks recipients up in it; the web server and the zelko-user tool change it.
//
// Every change reads the whole file, edits the list of users and writes the
// file again atomically, under an advisory lock on the data/system folder so
// two changes at once do not lose one another. Entries other than the user
// keys (values, nested trees, a different key layout) are kept as they are.
//
// Failures are values: false or an empty optional, with a readable reason in
// *error when error is not null.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelko::userdb {

// The default account every new instance knows.
inline constexpr std::string_view kDefaultUser = "sysop";
// A user's key: the name in segment 1 of this many bytes, padded with zero
// bytes (K is the same). The mail server looks names up by this length too.
inline constexpr std::size_t kUserKeyLength = 16;
inline constexpr std::size_t kMaxUserNameLength = kUserKeyLength;

// Creates the user file holding "sysop" when it is missing (and its folder).
bool EnsureUserFile(const std::filesystem::path& instanceFolder, std::string* error);

// Adds a user; creates the file (with "sysop") first when it is missing, so
// adding "sysop" to a missing file simply creates it. The instance folder
// must exist (its data/system is created when missing). Refuses empty names,
// names over 16 bytes, names with a zero byte, a control character or "/",
// "." and "..", and names already present in an existing file.
bool AddUser(const std::filesystem::path& instanceFolder, std::string_view name, std::string* error);

// Removes a user; refuses names that are not present.
bool RemoveUser(const std::filesystem::path& instanceFolder, std::string_view name, std::string* error);

// The user names in key order; empty optional when the file is missing,
// damaged or not a regular file.
std::optional<std::vector<std::string>> ListUsers(const std::filesystem::path& instanceFolder, std::string* error);

// Empty when `name` can be a user name, else the reason it cannot.
std::string CheckUserName(std::string_view name);

}  // namespace zelko::userdb
