// The reference for start-up figures: a C++ program that prints one line and ends, built with the
// same flags as tamrel.
#include <cstdio>

int main() {
  std::puts("empty 0");
  return 0;
}
