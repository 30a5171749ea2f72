// The one symbol that the library zelkoweb exports: the launcher's entry.
#include "webserver/zelkoweb.h"

#include "webserver/trelvan_server.h"

extern "C" __attribute__((visibility("default"))) int trelvanserver_main(int argc, char** argv) {
  return zelko::web::TrelvanServerMain(argc, argv);
}
