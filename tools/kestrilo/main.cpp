/*
 * Learns whether each output stream is a terminal, hands the arguments to run(), and turns an
 * escaped std::exception into a message and kUsage.
 */
#include <iostream>

#include <unistd.h>

#include "tools/kestrilo/tool.h"

int main(int argc, char** argv) {
  kestrilo::tool::Context c{std::cout, std::cerr};
  c.out_terminal = ::isatty(STDOUT_FILENO) == 1;
  c.err_terminal = ::isatty(STDERR_FILENO) == 1;
  try {
    return kestrilo::tool::run(argc, argv, c);
  } catch (const std::exception& e) {
    std::cerr << "kestrilo: " << e.what() << "\n";
    return kestrilo::tool::kUsage;
  }
}
