// Maps the number of MiB given as its argument (address space only, never touched) and exits 0
// when it got them, 1 when the system refused: a program whose address-space needs the child
// process tests choose.
#include <sys/mman.h>

#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 2) return 64;
  const std::size_t bytes = std::strtoull(argv[1], nullptr, 10) << 20;
  if (bytes == 0) return 0;
  return ::mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) == MAP_FAILED ? 1 : 0;
}
