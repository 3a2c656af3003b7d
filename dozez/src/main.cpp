// The daemon's entry point. Start-up (configuration, chain selection, the HTTP API) is not
// wired in yet, so the program says so and exits with a failure status rather than
// pretending to serve.
#include <cstdio>

int main() {
  std::fputs("dozez: start-up is not built yet; nothing is served\n", stderr);
  return 1;
}
