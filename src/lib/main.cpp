/*
 * Hands the command line to kel::run; returning normally gives exit status 0.
 */
#include "lib/run.h"

int main(int argc, char** argv) {
  kel::run(argc, argv);
}
