// zelko: runs one web server instance in its own process. All the work lies
// in the library zelkoweb, bound at load time: the command line goes to
// trelvanserver_main unchanged and its result becomes the exit code. The
// launcher prints nothing and has no threads of its own.
#include "webserver/zelkoweb.h"

int main(int argc, char** argv) { return trelvanserver_main(argc, argv); }
