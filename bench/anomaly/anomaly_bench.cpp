// Testing stream values against a peer group, console included: Checkanomaly over
// N test values of one numeric topic against P peers, with standard output sent
// to a file (each value's block lists the peers, their ratios and verdicts).
// Baseline in the same run: the same ratios computed and the same numbers
// formatted with std::to_chars into one buffer per value, written to the same
// kind of file. Reports time per test value, console bytes per second and the
// ratio of the two times (best of R runs each, processor time).
//
//   anomaly_bench [N=10000] [P=1000] [R=3] [DIR=temp dir]
#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>

#include "anomaly/checkanomaly.hpp"

namespace {

using namespace anomaly::peergroupanalysis;

double CpuSeconds(std::clock_t since) { return static_cast<double>(std::clock() - since) / CLOCKS_PER_SEC; }

void WriteAll(int fd, const std::string& s) {
  const char* p = s.data();
  size_t left = s.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

void AppendToChars(std::string& out, double v) {
  char buf[32];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

void AppendToChars(std::string& out, int v) {
  char buf[16];
  out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
}

struct Run {
  double seconds;
  long long bytes;
};

// The engine with standard output redirected to path.
Run Engine(const std::string& path, const FlagsMap& flags, const NumberFields& tests, const NumberFields& peers) {
  std::fflush(stdout);
  const int saved = ::dup(STDOUT_FILENO);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ::dup2(fd, STDOUT_FILENO);
  ::close(fd);
  const std::clock_t t0 = std::clock();
  auto r = Checkanomaly(anomaly::peergroupanalysis::ReadTestFlags(flags), tests, {}, peers, {});
  const double s = CpuSeconds(t0);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  if (r.transactions.empty()) std::fprintf(stderr, "no topic tested\n");
  return {s, static_cast<long long>(std::filesystem::file_size(path))};
}

// Same arithmetic, the numbers of each block formatted with to_chars, one write per block.
Run Baseline(const std::string& path, const std::vector<double>& tests, const std::vector<double>& peers) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const std::clock_t t0 = std::clock();
  std::string buf;
  std::vector<double> ratios;
  std::vector<int> tv;
  for (double v : tests) {
    gettdist(peers, v, ratios);
    tv.resize(ratios.size());
    for (size_t k = 0; k < ratios.size(); ++k) tv[k] = ratios[k] >= 0.0005 ? 1 : 0;
    buf.clear();
    for (double p : peers) AppendToChars(buf, p), buf += ' ';
    buf += '\n';
    for (double r : ratios) AppendToChars(buf, r), buf += ' ';
    buf += '\n';
    for (int k = 0; k < 2; ++k) {  // the verdict parts and the local scores
      for (int t : tv) AppendToChars(buf, t), buf += ' ';
      buf += '\n';
    }
    WriteAll(fd, buf);
  }
  const double s = CpuSeconds(t0);
  ::close(fd);
  return {s, static_cast<long long>(std::filesystem::file_size(path))};
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::stoi(argv[1]) : 10000;
  const int p = argc > 2 ? std::stoi(argv[2]) : 1000;
  const int reps = argc > 3 ? std::stoi(argv[3]) : 3;
  const std::filesystem::path dir = argc > 4 ? argv[4] : std::filesystem::temp_directory_path();
  const std::string engine_file = (dir / ("anomaly_bench_engine_" + std::to_string(::getpid()))).string();
  const std::string base_file = (dir / ("anomaly_bench_base_" + std::to_string(::getpid()))).string();

  // Amounts around 250 with cents; a few test values far out.
  std::mt19937_64 rng(7);
  std::normal_distribution<double> amount(250, 40);
  auto cents = [&] { return std::round(amount(rng) * 100) / 100; };
  NumberFields peers{{"amount", {}}}, tests{{"amount", {}}};
  for (int i = 0; i < p; ++i) peers["amount"].push_back(cents());
  for (int i = 0; i < n; ++i) tests["amount"].push_back(i % 50 == 0 ? cents() * 20 : cents());
  const FlagsMap flags{{"Grand", {"or"}},
                       {"Grandscore", {"0.7"}},
                       {"amount", {"numeric", "or", "valueany", "-1", "1", "scoregreaterthan", "0.0005"}}};

  Run best_engine{1e300, 0}, best_base{1e300, 0};
  for (int r = 0; r < reps; ++r) {
    Run e = Engine(engine_file, flags, tests, peers);
    Run b = Baseline(base_file, tests["amount"], peers["amount"]);
    if (e.seconds < best_engine.seconds) best_engine = e;
    if (b.seconds < best_base.seconds) best_base = b;
  }
  std::filesystem::remove(engine_file);
  std::filesystem::remove(base_file);

  auto per_value = [&](const Run& r) { return r.seconds / n * 1e6; };
  auto mb_per_s = [&](const Run& r) { return static_cast<double>(r.bytes) / r.seconds / 1e6; };
  std::printf("Checkanomaly, %d test values x %d peers, console to a file (best of %d, processor time)\n", n, p,
              reps);
  std::printf("  engine:   %8.2f us per test value, %6.1f MB console, %7.1f MB/s\n", per_value(best_engine),
              static_cast<double>(best_engine.bytes) / 1e6, mb_per_s(best_engine));
  std::printf("  to_chars: %8.2f us per test value, %6.1f MB written, %7.1f MB/s\n", per_value(best_base),
              static_cast<double>(best_base.bytes) / 1e6, mb_per_s(best_base));
  std::printf("  engine / to_chars baseline: %.2f (goal <= 1.30)\n", best_engine.seconds / best_base.seconds);
  return 0;
}
