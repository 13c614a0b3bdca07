/*
 * Entry point: hands argc and argv to run_main and returns its status.
 */
#include "recorder/startup.h"

int main(int argc, char** argv) {
  return recorder::run_main(argc, argv);
}
