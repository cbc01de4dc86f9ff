/*
 * Hands the whole command line to multicall(), whose result becomes the exit status.
 */
#include "core/service_table.h"

int main(int argc, char **argv) { return multicall(argc, argv); }
