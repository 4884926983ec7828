/*
 * Hands the command line to kiv_main and returns its exit code.
 */
#include "run/run.hpp"

int main(int argc, char** argv) { return kiv::kiv_main(argc, argv); }
