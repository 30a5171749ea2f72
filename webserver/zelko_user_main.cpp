// zelko-user: adds, removes and lists the users of an instance's user file
// (FOLDER/data/system/user.db). Exit status 0 on success, 1 when the change
// or listing fails (reason on standard error), 2 for a wrong command line.
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "userdb/user_file.h"

namespace {

int Usage() {
  std::cerr << "usage: zelko-user add FOLDER NAME\n"
               "       zelko-user remove FOLDER NAME\n"
               "       zelko-user list FOLDER\n"
               "Changes or lists the users in FOLDER/data/system/user.db.\n";
  return 2;
}

int Fail(const std::string& error) {
  std::cerr << "zelko-user: " << error << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage();
  std::string_view command = argv[1];
  std::string error;
  if ((command == "add" || command == "remove") && argc == 4) {
    bool ok = command == "add" ? zelko::userdb::AddUser(argv[2], argv[3], &error)
                               : zelko::userdb::RemoveUser(argv[2], argv[3], &error);
    return ok ? 0 : Fail(error);
  }
  if (command == "list" && argc == 3) {
    auto names = zelko::userdb::ListUsers(argv[2], &error);
    if (!names) return Fail(error);
    for (const std::string& name : *names) std::cout << name << "\n";
    std::cout.flush();
    return std::cout ? 0 : Fail("cannot write the list");
  }
  return Usage();
}
