#include <cstdio>

int main() {
  std::puts("ferrovane: the entry point is not built yet");
  return 0;
}
