// The database server tolvad.
#include "server/ServerStartup.h"

int main(int argc, char** argv) { return TolvadProtocol::tolvadMain(argc, argv); }
