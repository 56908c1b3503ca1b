// One symbolic-regression fit with a fixed configuration, for the side-by-side
// comparison with another library: reads training and test rows from CSV files
// (header line, last column the target), fits with the given population and
// generation budget, and prints one JSON line with the wall time and the CPU
// time (all threads) of the fit, the test R² and the best program.
//
//   fit_bench train.csv test.csv key=value ...
//
// Keys: pop, gen, parsimony, pconst, cmin, cmax, pfull, pleaf, minh, maxh,
// phoist, psubtree, ppoint, prate, pcross (the estimator's fields); seed (the
// evolution's generator; 0, the default, seeds it from the clock), polish (1:
// polish the best program's constants, as AVLO_POLISH=1 does).
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "gp/metrics.hpp"
#include "gp/op.hpp"
#include "gp/xgp.hpp"

namespace {

struct Data {
  std::vector<gp::op::Column> x;
  std::vector<double> y;
};

bool ReadCsv(const char* path, Data& d) {
  std::ifstream in(path);
  std::string line;
  if (!std::getline(in, line)) return false;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::vector<double> v;
    std::stringstream ss(line);
    std::string cell;
    while (std::getline(ss, cell, ',')) v.push_back(std::strtod(cell.c_str(), nullptr));
    if (v.size() < 2) return false;
    if (d.x.empty()) d.x.resize(v.size() - 1);
    if (d.x.size() != v.size() - 1) return false;
    for (std::size_t c = 0; c + 1 < v.size(); ++c) d.x[c].push_back(v[c]);
    d.y.push_back(v.back());
  }
  return !d.y.empty();
}

double R2(const std::vector<double>& y, const std::vector<double>& p) {
  double mean = 0;
  for (double v : y) mean += v;
  mean /= static_cast<double>(y.size());
  double ss_res = 0, ss_tot = 0;
  for (std::size_t i = 0; i < y.size(); ++i) {
    ss_res += (y[i] - p[i]) * (y[i] - p[i]);
    ss_tot += (y[i] - mean) * (y[i] - mean);
  }
  return 1 - ss_res / ss_tot;
}

std::string JsonString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: fit_bench train.csv test.csv [key=value ...]\n");
    return 2;
  }
  Data train, test;
  if (!ReadCsv(argv[1], train) || !ReadCsv(argv[2], test)) {
    std::fprintf(stderr, "fit_bench: cannot read the data files\n");
    return 2;
  }
  std::map<std::string, double> o{{"pop", 1000},    {"gen", 20},     {"parsimony", 0.001}, {"pconst", 0.1},
                                  {"cmin", -1},     {"cmax", 1},     {"pfull", 0.5},       {"pleaf", 0.3},
                                  {"minh", 2},      {"maxh", 6},     {"phoist", 0.01},     {"psubtree", 0.01},
                                  {"ppoint", 0.01}, {"prate", 0.05}, {"pcross", 0.9},
                                  {"seed", 0},      {"polish", 0}};
  for (int i = 3; i < argc; ++i) {
    const std::string kv = argv[i];
    const auto eq = kv.find('=');
    if (eq == std::string::npos || !o.contains(kv.substr(0, eq))) {
      std::fprintf(stderr, "fit_bench: unknown setting %s\n", argv[i]);
      return 2;
    }
    o[kv.substr(0, eq)] = std::strtod(kv.c_str() + eq + 1, nullptr);
  }

  gp::xgp::GPConfig c;
  c.LossMetric = gp::metrics::MSE();
  c.ParsimonyCoeff = o["parsimony"];
  c.PolishBest = true;  // without a generator this costs one evaluation, as in the engine
  c.Funcs = "add,sub,mul,div";
  c.ConstMin = o["cmin"];
  c.ConstMax = o["cmax"];
  c.PConst = o["pconst"];
  c.PFull = o["pfull"];
  c.PLeaf = o["pleaf"];
  c.MinHeight = static_cast<std::uint64_t>(o["minh"]);
  c.MaxHeight = static_cast<std::uint64_t>(o["maxh"]);
  c.NPopulations = 1;
  c.NIndividuals = static_cast<std::uint64_t>(o["pop"]);
  c.NGenerations = static_cast<std::uint64_t>(o["gen"]);
  c.PHoistMutation = o["phoist"];
  c.PSubtreeMutation = o["psubtree"];
  c.PPointMutation = o["ppoint"];
  c.PointMutationRate = o["prate"];
  c.PSubtreeCrossover = o["pcross"];
  if (o["seed"] != 0) c.DriverRNG.emplace(static_cast<std::uint64_t>(o["seed"]));
  if (o["polish"] != 0) c.RNG.emplace(static_cast<std::uint64_t>(o["seed"]) + 1);

  const auto t0 = std::chrono::steady_clock::now();
  const std::clock_t c0 = std::clock();
  auto gp = gp::xgp::NewGP(c);
  if (!gp) {
    std::fprintf(stderr, "fit_bench: %s\n", gp.error().message.c_str());
    return 1;
  }
  if (auto r = gp->Fit(train.x, train.y); !r) {
    std::fprintf(stderr, "fit_bench: %s\n", r.error().message.c_str());
    return 1;
  }
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double cpu = static_cast<double>(std::clock() - c0) / CLOCKS_PER_SEC;
  auto pred = gp->Predict(test.x, false);
  if (!pred) {
    std::fprintf(stderr, "fit_bench: %s\n", pred.error().message.c_str());
    return 1;
  }
  const gp::xgp::Program* best = gp->Best();
  std::printf("{\"seconds\": %.4f, \"cpu_seconds\": %.4f, \"r2\": %.6f, \"nodes\": %zu, \"program\": %s}\n", secs, cpu,
              R2(test.y, *pred),
              gp::op::Size(best->Op), JsonString(best->String()).c_str());
  return 0;
}
