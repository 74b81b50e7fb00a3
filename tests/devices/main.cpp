// The -D tests run in a network of their own (NetLab.h), made before gtest
// starts any test; the Updater and simulators they start inherit it.
#include "NetLab.h"

int main(int argc, char** argv) { return netlab::runTests(argc, argv); }
