/*
 * The process entry point only forwards its arguments to kelvra::run and returns that call's
 * result as the exit code.
 */
#include "lib.h"

int main(int argc, char** argv) { return kelvra::run(argc, argv); }
