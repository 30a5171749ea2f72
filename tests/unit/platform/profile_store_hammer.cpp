// Helper process for the profile store test: writes one value over and over
// ("write ROOT COUNT"), or reads it and fails on any torn text ("read ROOT COUNT").
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/profile_store.h"

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  std::string mode = argv[1];
  zelko::ProfileStore store(argv[2]);
  int count = std::atoi(argv[3]);
  const std::string a(4096, 'a');
  const std::string b(8192, 'b');
  for (int i = 0; i < count; ++i) {
    if (mode == "write") {
      if (!store.Write("HKEY_CURRENT_USER/Software/Test/LIST", "S01", (i % 2) ? a : b)) return 3;
    } else {
      std::string v = store.Read("HKEY_CURRENT_USER/Software/Test/LIST", "S01", "EMPTY");
      if (v != a && v != b && v != "EMPTY") {
        std::fprintf(stderr, "torn value of %zu bytes\n", v.size());
        return 1;
      }
    }
  }
  return 0;
}
