// A stand-in for the RAR decoders (bsdtar, unar) that misbehaves in one way, chosen by the name
// it is started under (a link to this program): it writes the file "payload" beside that link,
// or half of it, to standard output and then
//   crash-half            kills itself with SIGSEGV;
//   allocate-past-limit   asks for 512 MiB and touches it, then writes the rest (so it gets
//                         through only where no address-space limit holds it), or exits 1 with
//                         "out of memory" where it cannot have the memory;
//   hang-half             waits forever with its output open;
//   write-beyond          writes the whole payload and one byte more.
// Started for bsdtar, it misbehaves on the data run; under "listing-" and the behaviour's name, on
// the listing run ("-t") instead. The other run is the real bsdtar's. Asked for its version
// ("--version" or "-v"), it answers as a decoder does.
#include <sys/mman.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

namespace {

constexpr std::size_t kAllocation = std::size_t{512} << 20;

void write_out(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(1, bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::exit(2);
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && (std::strcmp(argv[1], "--version") == 0 || std::strcmp(argv[1], "-v") == 0)) {
    std::puts("stand-in decoder 1.0");
    return 0;
  }
  const std::string self = argv[0];
  const std::string dir = self.substr(0, self.rfind('/') + 1);
  std::string behaviour = self.substr(dir.size());
  constexpr std::string_view kOnListing = "listing-";
  const bool on_listing = behaviour.starts_with(kOnListing);
  if (on_listing) behaviour.erase(0, kOnListing.size());
  const bool listing = argc > 1 && std::strcmp(argv[1], "-t") == 0;
  if (listing != on_listing) {
    argv[0] = const_cast<char*>("bsdtar");
    ::execvp("bsdtar", argv);
    std::perror("bsdtar");
    return 127;
  }
  std::ifstream in(dir + "payload", std::ios::binary);
  const std::string payload((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string first_half = payload.substr(0, payload.size() / 2);
  if (behaviour == "crash-half") {
    write_out(first_half);
    std::raise(SIGSEGV);
    return 3;
  }
  if (behaviour == "allocate-past-limit") {
    write_out(first_half);
    void* memory = ::mmap(nullptr, kAllocation, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) {
      std::fputs("out of memory\n", stderr);
      return 1;
    }
    std::memset(memory, 0x5A, kAllocation);
    write_out(payload.substr(first_half.size()));
    return 0;
  }
  if (behaviour == "hang-half") {
    write_out(first_half);
    for (;;) ::pause();
  }
  if (behaviour == "write-beyond") {
    write_out(payload + "!");
    return 0;
  }
  std::fprintf(stderr, "unknown behaviour %s\n", behaviour.c_str());
  return 64;
}
