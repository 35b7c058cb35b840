/*
 * Passes the arguments on and returns the result as exit status.
 */
#include "entry/run.h"

int main(int argc, char** argv) { return tesvani::entry::run(argc, argv); }
