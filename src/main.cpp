/*
 * Entry point: passes the command line to bootstrap::runApplication and returns its result as the
 * exit code.
 */
#include "app/bootstrap.h"

int main(int argc, char** argv) { return vexmora::bootstrap::runApplication(argc, argv); }
