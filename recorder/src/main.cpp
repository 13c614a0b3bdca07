#include <cstdio>

int main() {
  std::fputs("tolvar-recorder 0.2.1\nTolvar's GPL-isolated headless OBS recorder\n", stderr);
  return 0;
}
