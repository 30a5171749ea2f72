// zelko: runs one web server instance in its own process. All the work lies
// in the library zelkoweb: the command line goes to trelvanserver_main
// unchanged and its result becomes the exit code. The launcher prints
// nothing of its own unless the library cannot be loaded, and has no
// threads of its own.
//
// The library is loaded by its absolute path beside the launcher's own
// file (/proc/self/exe, links resolved), not through the loader's search.
// The installed launcher carries the capability to bind ports below 1024,
// and a program with file capabilities runs in secure-execution mode, where
// the loader ignores LD_LIBRARY_PATH and an $ORIGIN run path outside the
// system's library folders. An absolute run path would tie the program to
// one install prefix chosen when it was linked; the path of the program's
// own file holds for any prefix and for the build tree alike, and a link to
// the launcher elsewhere still loads the library that was installed with it.
#include <dlfcn.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include "webserver/zelkoweb.h"

namespace {

constexpr int kExitNoLibrary = 127;
constexpr const char* kLibraryName = "libzelkoweb.so";

using EntryPoint = int (*)(int, char**);

}  // namespace

int main(int argc, char** argv) {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) {
    std::fprintf(stderr, "zelko: cannot find its own program file: %s\n", error.message().c_str());
    return kExitNoLibrary;
  }
  const std::string library = (self.parent_path() / kLibraryName).string();
  void* handle = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    std::fprintf(stderr, "zelko: cannot load %s: %s\n", library.c_str(), ::dlerror());
    return kExitNoLibrary;
  }
  auto entry = reinterpret_cast<EntryPoint>(::dlsym(handle, "trelvanserver_main"));
  if (entry == nullptr) {
    std::fprintf(stderr, "zelko: %s has no trelvanserver_main\n", library.c_str());
    return kExitNoLibrary;
  }
  // The library stays loaded until the process ends: its threads may run
  // until then.
  return entry(argc, argv);
}
