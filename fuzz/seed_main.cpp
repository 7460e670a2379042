// Writes the seed corpus of every target into one directory: each target's
// committed seeds (fuzz/corpus/<name>/) and those it makes from the
// checkout's fixtures, each behind the target's prefix byte, in files named
// <name>-<n>. Usage: quorl_fuzz_seeds CHECKOUT OUT_DIR

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "targets.h"

int main(int argc, char** argv) {
  namespace fz = quorl::fuzz;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s CHECKOUT OUT_DIR\n", argv[0]);
    return 2;
  }
  const std::filesystem::path checkout = argv[1];
  const std::filesystem::path out = argv[2];
  std::error_code ec;
  std::filesystem::create_directories(out, ec);
  size_t total = 0;
  for (const fz::Target& target : fz::targets()) {
    size_t n = 0;
    auto write = [&](std::string_view seed) {
      std::ofstream file(out / (std::string(target.name) + "-" + std::to_string(n++)), std::ios::binary);
      file.put(target.prefix);
      file.write(seed.data(), static_cast<std::streamsize>(seed.size()));
    };
    const fz::SeedSink sink{checkout, write};
    for (const auto& committed : sink.files(std::filesystem::path("fuzz/corpus") / target.name, "")) {
      write(sink.read(committed));
    }
    if (target.seed) target.seed(sink);
    total += n;
  }
  std::printf("%zu seeds in %s\n", total, out.c_str());
  return 0;
}
