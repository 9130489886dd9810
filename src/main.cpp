/*
 * Process entry: run chooses the mode and returns the exit status.
 */
#include "lib/run.hpp"

int main(int argc, char** argv) { return tovik::run(argc, argv); }
