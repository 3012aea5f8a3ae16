// orvel: the desktop shell. A window showing the daemon's console and a tray
// icon whose menu tells whether the daemon answers. It takes no arguments;
// "-h" prints its usage.
#include <iostream>
#include <string>
#include <vector>

#include "packaging/shell/app.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argc > 1 ? argv + 1 : argv, argc > 1 ? argv + argc : argv);
  if (auto code = orvel::shell::CommandLine(args, std::cout, std::cerr)) return *code;
  return orvel::shell::Run();
}
