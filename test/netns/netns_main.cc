// The main of every program built with tarno_netns_test.
#include "test/netns/netns_testutil.h"

int main(int argc, char** argv) { return tarno::testutil::NetnsMain(argc, argv); }
