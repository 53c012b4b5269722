// Placeholder entry until the window shell lands.
#include <cstdio>
int main() {
  std::fputs("varnel: the window is not built yet\n", stderr);
  return 1;
}
