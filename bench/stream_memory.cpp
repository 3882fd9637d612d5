// A memory-bound neighbour for bench/contention.sh: adds one to every word
// of an array far larger than any cache, over and over, so that each pass
// reads and writes the whole array through memory. It stops by itself after
// a time limit, in case whoever started it cannot kill it.
//
//   stream_memory [seconds = 600] [mebibytes = 256, at least 256]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <vector>

int main(int argc, char** argv) {
  const double limit = argc > 1 ? std::atof(argv[1]) : 600.0;
  const long mebibytes = std::max(256L, argc > 2 ? std::atol(argv[2]) : 256L);
  std::vector<std::uint64_t> words(static_cast<std::size_t>(mebibytes) << 17);
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + std::chrono::duration<double>(limit);
  while (Clock::now() < end)
    for (std::uint64_t& w : words) w = w + 1;
  return static_cast<int>(words[0] & 1);  // the passes are used, not optimised away
}
