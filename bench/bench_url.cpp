// Host parsing of long hosts of many non-ASCII labels, as a page can hand
// one to a command that parses its address on the main thread. Prints
// "url_host_64kb MS ms", "url_host_1mb MS ms" (each the median of its runs)
// and "ratio url_host_growth R": the 1 MB time over 16 times the 64 KB time,
// 1 for a cost that grows linearly with the host's length.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "url.h"

namespace {

// "é." repeated to `bytes` bytes: one two-byte letter per label, each of
// which becomes an "xn--" label of its own.
std::string address_with_host_of(size_t bytes) {
  std::string address = "https://";
  for (size_t size = 0; size + 3 <= bytes; size += 3) address += "\xC3\xA9.";
  address += "example/";
  return address;
}

double median_ms(const std::string& address, int runs) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto parsed = tovek::url::parse(address);
    auto end = std::chrono::steady_clock::now();
    if (!parsed) {
      std::fprintf(stderr, "bench_url: the address does not parse\n");
      std::exit(1);
    }
    times.push_back(std::chrono::duration<double, std::milli>(end - start).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

}  // namespace

int main() {
  const std::string small = address_with_host_of(64 * 1024);
  const std::string large = address_with_host_of(1024 * 1024);
  (void)median_ms(small, 3);  // warm up ICU's data
  const double small_ms = median_ms(small, 15);
  const double large_ms = median_ms(large, 7);
  std::printf("url_host_64kb %.2f ms\n", small_ms);
  std::printf("url_host_1mb %.1f ms\n", large_ms);
  std::printf("ratio url_host_growth %.2f\n", large_ms / (16 * small_ms));
  return 0;
}
