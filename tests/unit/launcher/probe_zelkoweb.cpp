// A stand-in for libzelkoweb.so used only by the launcher's tests: it writes
// the argument count and every argument (each followed by a zero byte) into
// $ZELKO_PROBE_OUT and returns the number in $ZELKO_PROBE_RESULT.
#include <cstdio>
#include <cstdlib>

#include "webserver/zelkoweb.h"

extern "C" int trelvanserver_main(int argc, char** argv) {
  if (const char* out = std::getenv("ZELKO_PROBE_OUT")) {
    if (std::FILE* file = std::fopen(out, "wb")) {
      std::fprintf(file, "%d", argc);
      std::fputc('\0', file);
      for (int i = 0; i < argc; ++i) {
        std::fputs(argv[i], file);
        std::fputc('\0', file);
      }
      std::fclose(file);
    }
  }
  const char* result = std::getenv("ZELKO_PROBE_RESULT");
  return result ? std::atoi(result) : 0;
}
