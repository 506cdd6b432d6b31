/*
 * Hands the command-line arguments to brisko::run and returns its result.
 */
#include "shell/run.h"
int main(int argc, char** argv) { return brisko::run(argc, argv); }
