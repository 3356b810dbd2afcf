// A C++ "hello" built with the same compiler, flags and standard library as qelmin:
// what starting any C++ program of this build costs, next to which the whole qelmin
// processes are reported.
#include <iostream>

int main() {
  std::cout << "hello\n";
  return 0;
}
