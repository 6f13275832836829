// The floor for a one-shot command: a C++ program that only prints a line.
#include <cstdio>

int main() {
  std::puts("quibex 0.0.0");
  return 0;
}
