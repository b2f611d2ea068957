#include <cstdio>
#include <cstring>
#include <string>

#include "internal/version/version.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("%s\n", std::string(tarno::version::Version()).c_str());
    return 0;
  }
  std::fprintf(stderr, "tarno-agent: not yet able to serve\n");
  return 1;
}
