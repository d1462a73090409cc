// Writes the system's text of the error (an errno) its argument numbers, in the locale and the
// language its environment names, as a program that takes its locale from its environment writes
// it: what a test expects of a program's message is computed in the program's own environment.
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: error_text ERRNO\n", stderr);
    return 2;
  }
  std::setlocale(LC_ALL, "");
  std::fputs(std::strerror(std::atoi(argv[1])), stdout);
  return 0;
}
