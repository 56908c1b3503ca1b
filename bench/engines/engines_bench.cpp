// Every model kind of the search, and the classifier, on one fixed data set:
// wall time of one Run at modelruns 25 and the test R² (accuracy for the
// classifier) of the model the Run kept, predicted through the kind's own
// prediction path. The data files it writes are read by the scikit-learn side
// (sklearn_side.py) and by the whole-training timing (run.sh), so all of them
// see the same training and test rows.
//
//   engines_bench <outdir> [repeats] [kind...]
//
// The kind "together" runs the search kinds "/training" trains at once, one thread each, as
// the search does, and reports each thread's wall and CPU seconds and the
// process's CPU seconds: where the whole training loses time against its
// slowest kind.
//
// Writes into <outdir>:
//   reg.csv, class.csv              data files as "/training" reads them
//                                   (row label, x1..x10, y)
//   reg_train.csv, reg_test.csv     the rows the search trains and tests on,
//   class_train.csv, class_test.csv inputs scaled into [0, 1] with the training
//                                   minima and maxima, y last, no label
// and prints one JSON line per kind on standard output. Console lines of the
// engines go to /dev/null. Every repeat is a first training (fresh models
// folder). Repeat i draws what the kind draws inside a whole training seeded
// with AVLO_SEED=1000+i (run.sh seeds its trainings so), and the same seed
// always does the same work. ENGINES_RUNS=n runs at modelruns n instead of 25;
// ENGINES_FIRST_REPEAT=k numbers the repeats from k (run.sh runs repeat k of
// the slowest kind right before the whole training of the same seed).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <ctime>

#include "core/background.hpp"
#include "core/numparse.hpp"
#include "engines/logistic/logisticregression.hpp"
#include "engines/registry.hpp"
#include "search/prepare.hpp"
#include "search/train.hpp"

namespace {

namespace fs = std::filesystem;
using Rows = std::vector<std::vector<double>>;

constexpr int kRows = 1000;
constexpr int kCols = 10;
constexpr int kRuns = 25;

// modelruns of every Run: ENGINES_RUNS when set (shorter runs while exploring),
// otherwise 25.
int Runs() {
  static const int runs = [] {
    const char* v = std::getenv("ENGINES_RUNS");
    const int n = v ? std::atoi(v) : 0;
    return n > 0 ? n : kRuns;
  }();
  return runs;
}

std::string Num(double v) {
  if (!std::isfinite(v)) return "null";  // JSON has no NaN
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

// Inputs on unequal ranges (so the scaling matters), a linear target with a
// mild nonlinearity and noise, kept well away from zero.
//   y = 100 + sum b_j z_j + 4 z0 z1 + 3 sin(3 z2) + N(0, 1),  z_j = x_j scaled to [0, 1]
// The label of the classifier file is 1 when a linear score plus logistic
// noise is positive: separable up to the noise.
void WriteData(const fs::path& reg, const fs::path& cls) {
  std::mt19937_64 gen(20240611);
  std::uniform_real_distribution<double> u(0, 1);
  std::normal_distribution<double> n(0, 1);
  double lo[kCols], width[kCols], b[kCols], w[kCols];
  for (int j = 0; j < kCols; ++j) {
    lo[j] = std::round(u(gen) * 200 - 100);
    width[j] = std::round(1 + u(gen) * 99);
    b[j] = std::round(u(gen) * 40 - 20) / 2;
    w[j] = std::round(u(gen) * 80 - 40) / 10;
  }
  std::ofstream r(reg), c(cls);
  std::string header = "Row";
  for (int j = 0; j < kCols; ++j) header += ",x" + std::to_string(j + 1);
  r << header << ",y\n";
  c << header << ",label\n";
  for (int i = 0; i < kRows; ++i) {
    double x[kCols], z[kCols];
    for (int j = 0; j < kCols; ++j) {
      z[j] = u(gen);
      x[j] = std::round((lo[j] + width[j] * z[j]) * 1e4) / 1e4;
    }
    double y = 100 + 4 * z[0] * z[1] + 3 * std::sin(3 * z[2]) + n(gen);
    double s = 0;
    for (int j = 0; j < kCols; ++j) {
      y += b[j] * z[j];
      s += w[j] * (z[j] - 0.5);
    }
    const double p = u(gen);
    const int label = s + 0.5 * std::log(p / (1 - p)) > 0 ? 1 : 0;
    std::string row = "r" + std::to_string(i + 1);
    for (int j = 0; j < kCols; ++j) row += "," + Num(x[j]);
    r << row << "," << Num(std::round(y * 1e4) / 1e4) << "\n";
    c << row << "," << label << "\n";
  }
}

void WriteRows(const fs::path& path, const Rows& x, const std::vector<double>& y) {
  std::ofstream f(path);
  for (int j = 0; j < kCols; ++j) f << "x" << j + 1 << ",";
  f << "y\n";
  for (size_t i = 0; i < x.size(); ++i) {
    for (double v : x[i]) f << Num(v) << ",";
    f << Num(y[i]) << "\n";
  }
}

// The data of one search, prepared by the search's own first step.
using search::Prepared;

Prepared Prepare(const fs::path& file, const std::string& depvar) {
  auto prepared = search::Prepare(file.string(), depvar);
  if (!prepared) {
    std::fprintf(stderr, "cannot load %s: %s\n", file.c_str(), prepared.error().message.c_str());
    std::exit(1);
  }
  return std::move(*prepared);
}

// Standard output to /dev/null while alive.
class Quiet {
 public:
  Quiet() {
    std::fflush(stdout);
    saved_ = ::dup(1);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::close(null);
  }
  ~Quiet() {
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
  }
  Quiet(const Quiet&) = delete;
  Quiet& operator=(const Quiet&) = delete;

 private:
  int saved_;
};

double R2(const std::vector<double>& y, const std::vector<double>& pred) {
  double mean = 0;
  for (double v : y) mean += v;
  mean /= double(y.size());
  double res = 0, tot = 0;
  for (size_t i = 0; i < y.size(); ++i) {
    res += (y[i] - pred[i]) * (y[i] - pred[i]);
    tot += (y[i] - mean) * (y[i] - mean);
  }
  return 1 - res / tot;
}

std::string RowText(const std::vector<double>& row) {
  std::string t;
  for (size_t c = 0; c < row.size(); ++c) {
    if (c) t += ',';
    t += Num(row[c]);
  }
  return t;
}

std::string JsonList(const std::vector<double>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + Num(v[i]);
  return s + "]";
}

std::string JsonText(std::string_view t) {
  std::string s = "\"";
  for (char ch : t) {
    if (ch == '"' || ch == '\\') s += '\\';
    if (static_cast<unsigned char>(ch) < 0x20) continue;
    s += ch;
  }
  return s + "\"";
}

double Median(std::vector<double> v) {
  std::erase_if(v, [](double x) { return std::isnan(x); });
  if (v.empty()) return std::nan("");
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Repeat {
  double seconds = 0;
  double score = 0;   // the engine's own accuracy of the kept candidate
  double metric = 0;  // test R² (classifier: accuracy at threshold 0.5)
  double failed_predictions = 0;
  std::string pkey, error;
};

// in_training: whether "/training" trains the kind (opt-in kinds only when
// AVLO_EXTRAKINDS names them); the whole training is timed against the slowest
// of those.
void Report(std::string_view kind, std::string_view metric_name, const std::vector<Repeat>& reps, bool in_training) {
  std::vector<double> secs, scores, metrics;
  double failed = 0;
  std::string pkey, error;
  for (const auto& r : reps) {
    secs.push_back(r.seconds);
    scores.push_back(r.score);
    metrics.push_back(r.metric);
    failed += r.failed_predictions;
    pkey = r.pkey;
    if (!r.error.empty()) error = r.error;
  }
  std::printf(
      "{\"kind\":%s,\"modelruns\":%d,\"repeats\":%zu,\"run_s\":%s,\"min_s\":%s,\"median_s\":%s,"
      "\"score\":%s,\"metric\":%s,\"%s\":%s,\"median_metric\":%s,\"failed_predictions\":%s,\"pkey\":%s,"
      "\"error\":%s,\"in_training\":%s}\n",
      JsonText(kind).c_str(), Runs(), reps.size(), JsonList(secs).c_str(),
      Num(*std::min_element(secs.begin(), secs.end())).c_str(), Num(Median(secs)).c_str(), JsonList(scores).c_str(),
      JsonText(metric_name).c_str(), std::string(metric_name).c_str(), JsonList(metrics).c_str(),
      Num(Median(metrics)).c_str(), Num(failed).c_str(), JsonText(pkey).c_str(), JsonText(error).c_str(),
      in_training ? "true" : "false");
  std::fflush(stdout);
}

// The seed of repetition rep; run.sh starts the server of its rep-th whole
// training with the same AVLO_SEED.
std::uint64_t SeedOf(int rep) { return 1000 + static_cast<std::uint64_t>(rep); }

// What the search hands the kind k, for one models folder, in repetition rep:
// the generator the kind gets inside a whole training seeded with SeedOf(rep),
// so both sides of the comparison do the same work.
engines::EngineInput InputFor(const Prepared& p, const fs::path& file, const fs::path& models, int rep,
                              const engines::Kind& k) {
  const engines::EngineInput request{.XTrain = p.xtrain,
                                     .XTest = p.xtest,
                                     .XTrainCols = p.xcols,
                                     .XTestCols = p.xtestcols,
                                     .X = p.data.x,
                                     .Y = p.data.y,
                                     .YTrain = p.data.YTrain,
                                     .YTest = p.data.YTest,
                                     .filename = file.string(),
                                     .depvar = "y",
                                     .modelruns = Runs(),
                                     .totruns = Runs(),
                                     .searchtuner = 0.8,
                                     .modelsfolder = models.string(),
                                     .rng = core::Rng(SeedOf(rep))};
  std::vector<engines::EngineInput> all = search::KindInputs(request);
  const auto kinds = engines::Kinds();
  for (size_t i = 0; i < kinds.size(); ++i)
    if (&kinds[i] == &k) return all[i];
  std::fprintf(stderr, "kind %s is not in the registry\n", std::string(k.name).c_str());
  std::exit(1);
}

void FreshModels(const fs::path& models) {
  fs::remove_all(models);
  fs::create_directories(models);
}

Repeat RunRegression(const engines::Kind& k, const Prepared& p, const fs::path& file, const fs::path& models,
                     int repetition) {
  FreshModels(models);
  const engines::EngineInput in = InputFor(p, file, models, repetition, k);
  Repeat rep;
  std::vector<double> pred;
  {
    Quiet q;
    const auto t0 = std::chrono::steady_clock::now();
    engines::EngineOutcome r = k.run(in);
    rep.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    // A failed run scores as the search scores it: no usable model.
    rep.score = r ? r->mape : engines::kNoModel;
    if (r) rep.pkey = r->pkey;
    else rep.error = r.error().message;
    const std::string folder = models.string();
    for (const auto& row : p.xtest) {
      engines::PredictArgs a{rep.pkey, row, 0, folder, "", "", 0};
      auto v = k.predict(a);
      if (!v) ++rep.failed_predictions;
      pred.push_back(v ? *v : 0);
    }
  }
  // Without a stored model there is nothing to measure.
  rep.metric = rep.failed_predictions == double(pred.size()) ? std::nan("") : R2(p.data.YTest, pred);
  return rep;
}

Repeat RunClassifier(const Prepared& p, const fs::path& file, const fs::path& models, int seed) {
  FreshModels(models);
  Rows xtrain = p.xtrain, xtest = p.xtest;  // Run scales both in place
  Repeat rep;
  int right = 0;
  {
    Quiet q;
    core::Rng rng(SeedOf(seed));
    const auto t0 = std::chrono::steady_clock::now();
    auto r = engines::logisticregression::Run(engines::ClassifierInput{.XTrain = xtrain,
                                                              .YTrain = p.data.YTrain,
                                                              .XTest = xtest,
                                                              .YTest = p.data.YTest,
                                                              .filename = file.string(),
                                                              .modelruns = Runs(),
                                                              .modelsfolder = models.string(),
                                                              .rng = rng});
    rep.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!r) {
      rep.error = r.error().message;
      return rep;
    }
    rep.score = r->accuracy;
    rep.pkey = r->pkey;
    for (size_t i = 0; i < xtest.size(); ++i) {
      const std::vector<double> row = core::ParseInputs(RowText(xtest[i]));
      const std::string folder = models.string();
      auto v = engines::logisticregression::Predict({rep.pkey, row, 0, folder, "", "", 0});
      if (!v) ++rep.failed_predictions;
      const int label = v && *v >= 0.5 ? 1 : 0;
      if (label == static_cast<int>(p.data.YTest[i])) ++right;
    }
  }
  rep.metric = rep.failed_predictions == double(xtest.size()) ? std::nan("") : double(right) / double(xtest.size());
  return rep;
}

double CpuSeconds(clockid_t clock) {
  timespec t{};
  ::clock_gettime(clock, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// The search kinds "/training" trains, at once, each in a models folder of its own.
void RunTogether(const Prepared& p, const fs::path& file, const fs::path& scratch, int first, int repeats) {
  std::vector<const engines::Kind*> kinds;
  for (const engines::Kind& k : engines::Kinds())
    if (k.run && engines::Enabled(k)) kinds.push_back(&k);
  std::vector<double> walls, cpus;
  std::vector<std::vector<double>> kwall(kinds.size()), kcpu(kinds.size());
  for (int rep = first; rep < first + repeats; ++rep) {
    std::vector<fs::path> folders;
    for (const auto* k : kinds) {
      folders.push_back(scratch / ("together_" + std::string(k->name)));
      FreshModels(folders.back());
    }
    std::vector<double> w(kinds.size()), c(kinds.size());
    Quiet q;
    const double cpu0 = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    const auto t0 = std::chrono::steady_clock::now();
    {
      std::vector<std::jthread> tasks;
      for (size_t i = 0; i < kinds.size(); ++i)
        tasks.emplace_back([&, i] {
          const engines::EngineInput in = InputFor(p, file, folders[i], rep, *kinds[i]);
          const double tc = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
          const auto ts = std::chrono::steady_clock::now();
          (void)kinds[i]->run(in);
          w[i] = std::chrono::duration<double>(std::chrono::steady_clock::now() - ts).count();
          c[i] = CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - tc;
        });
    }
    walls.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    cpus.push_back(CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - cpu0);
    for (size_t i = 0; i < kinds.size(); ++i) {
      kwall[i].push_back(w[i]);
      kcpu[i].push_back(c[i]);
    }
  }
  std::string per = "{";
  for (size_t i = 0; i < kinds.size(); ++i)
    per += (i ? "," : "") + JsonText(kinds[i]->name) + ":{\"wall_s\":" + JsonList(kwall[i]) +
           ",\"thread_cpu_s\":" + JsonList(kcpu[i]) + "}";
  per += "}";
  std::printf("{\"kind\":\"together\",\"repeats\":%d,\"wall_s\":%s,\"process_cpu_s\":%s,\"kinds\":%s}\n", repeats,
              JsonList(walls).c_str(), JsonList(cpus).c_str(), per.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: engines_bench <outdir> [repeats] [kind...]\n");
    return 2;
  }
  const fs::path out = fs::absolute(argv[1]);
  const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  const char* first_text = std::getenv("ENGINES_FIRST_REPEAT");
  const int first = first_text ? std::max(0, std::atoi(first_text)) : 0;
  std::vector<std::string> only(argv + std::min(argc, 3), argv + argc);
  auto wanted = [&](std::string_view k) { return only.empty() || std::find(only.begin(), only.end(), k) != only.end(); };

  // The kinds run as the server runs them: with the allocator thresholds it
  // fixes at start, and in the idle scheduling class of its training threads
  // (every thread started from here inherits it). At normal priority the kind
  // alone would win cores from other programs that the whole training yields.
  core::FixAllocatorThresholds();
  core::LowerThreadPriority();

  fs::create_directories(out);
  WriteData(out / "reg.csv", out / "class.csv");
  const Prepared reg = Prepare(out / "reg.csv", "y");
  const Prepared cls = Prepare(out / "class.csv", "label");
  WriteRows(out / "reg_train.csv", reg.xtrain, reg.data.YTrain);
  WriteRows(out / "reg_test.csv", reg.xtest, reg.data.YTest);
  WriteRows(out / "class_train.csv", cls.xtrain, cls.data.YTrain);
  WriteRows(out / "class_test.csv", cls.xtest, cls.data.YTest);

  // The engines read avlo.env and write their files under the working directory.
  const fs::path scratch = out / "engines";
  fs::create_directories(scratch);
  fs::current_path(scratch);
  std::ofstream("avlo.env") << "TORVADEBUG=0\nMODELPASSPHRASE=bench-pass\n";
  const fs::path models = scratch / "models";

  for (const engines::Kind& k : engines::Kinds()) {
    if (!k.run || !wanted(k.name)) continue;
    // An opt-in kind the training leaves out is timed only when asked for by name:
    // the report has no row for it, and its repeats took minutes.
    if (only.empty() && !engines::Enabled(k)) continue;
    std::vector<Repeat> reps;
    for (int i = first; i < first + repeats; ++i) reps.push_back(RunRegression(k, reg, out / "reg.csv", models, i));
    Report(k.name, "test_r2", reps, engines::Enabled(k));
  }
  if (!only.empty() && wanted("together")) RunTogether(reg, out / "reg.csv", scratch, first, repeats);
  if (wanted("lgt")) {
    std::vector<Repeat> reps;
    for (int i = first; i < first + repeats; ++i) reps.push_back(RunClassifier(cls, out / "class.csv", models, i));
    Report("lgt", "test_accuracy", reps, false);
  }
  return 0;
}
