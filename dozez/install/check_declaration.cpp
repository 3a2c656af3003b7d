// The engine-declaration check of `make run`'s install (scripts/install-engine), built beside the
// daemon: the daemon's own reader decides, so the install keeps exactly what the daemon reads.
//
//   dozez-check-declaration FILE   exit 0 when FILE (a link is followed) is a declaration the
//                                  daemon reads; else exit 1 with the reader's reason on stdout
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>

#include "sidecar/discovery.hpp"
#include "sidecar/lanes.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: dozez-check-declaration FILE\n";
    return 2;
  }
  const std::filesystem::path file = argv[1];
  try {
    const auto declared = dozez::sidecar::read_declaration(file);
    if (declared && *declared) return 0;
    std::string why = declared ? "is missing" : declared.error();
    // The reader's fault starts with the file's name, which the caller has already.
    const std::string named = dozez::sidecar::path_text(file) + ": ";
    if (why.starts_with(named)) why.erase(0, named.size());
    std::cout << why << "\n";
  } catch (const std::exception& e) {
    std::cout << e.what() << "\n";
  }
  return 1;
}
