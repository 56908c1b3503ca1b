#include "engines/neural/neuralavlo.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <random>

#include "core/atomic_file.hpp"
#include "core/console.hpp"
#include "core/numparse.hpp"
#include "store/model_folder.hpp"
#include "store/sealed_model.hpp"
#include "core/numfmt.hpp"
#include "engines/engine_files.hpp"

namespace neuralavlo {

namespace {

using engines::kNoModel;
constexpr int kCandidates = 150;
constexpr int kEpochs = 100;
constexpr int kVerbosity = 50;

std::string Trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

std::vector<std::string_view> SplitComma(std::string_view s) {
  std::vector<std::string_view> parts;
  while (true) {
    auto c = s.find(',');
    parts.push_back(s.substr(0, c));
    if (c == std::string_view::npos) break;
    s = s.substr(c + 1);
  }
  return parts;
}

std::string SettingsText(double lr, double momentum, double decay, double w1, double w2, int width) {
  return core::FormatFixed(lr, 4) + "," + core::FormatFixed(momentum, 4) + "," + core::FormatFixed(decay, 4) + "," +
         core::FormatFixed(w1, 4) + "," + core::FormatFixed(w2, 4) + "," + std::to_string(width);
}

// Candidate list position `pos` (1-based past the unused first entry), clamped
// to the list for short lists.
template <class T>
T At(const std::vector<T>& list, long long pos) {
  if (list.empty()) return T{};
  if (pos >= static_cast<long long>(list.size())) pos = static_cast<long long>(list.size()) - 1;
  return list[static_cast<std::size_t>(pos)];
}

struct Kind {
  deep::ActivationType activation;
  deep::Mode mode;
};

Kind KindOf(int mode) {
  switch (mode) {
    case 1:
      return {deep::ActivationType::Sigmoid, deep::Mode::Binary};
    case 2:
      return {deep::ActivationType::Sigmoid, deep::Mode::MultiClass};
    case 3:
      return {deep::ActivationType::Sigmoid, deep::Mode::MultiLabel};
    case 4:
      return {deep::ActivationType::Sigmoid, deep::Mode::Regression};
    default:
      return {deep::ActivationType::None, deep::Mode::Default};
  }
}

RunOutcome Failed(std::string pkey, const std::string& reason) {
  core::Err("Run neuralavlo - " + reason);
  RunOutcome out;
  out.pkey = std::move(pkey);
  out.error = "Error: Run neuralavlo - " + reason;
  return out;
}

// A fit that went non-finite counts as no usable model.
double UsableScore(double score) { return std::isnan(score) ? kNoModel : score; }

class ClockRng final : public deep::Rng {
 public:
  ClockRng() : inner_(enginefiles::TimeSeed() ^ (static_cast<std::uint64_t>(std::random_device{}()) << 32)) {}
  double Float64() override { return inner_.Float64(); }
  double NormFloat64() override { return inner_.NormFloat64(); }
  long long Intn(long long n) override { return inner_.Intn(n); }

 private:
  deep::SeededRng inner_;
};

}  // namespace

algoutils::Accuracy Predict(const deep::training::Examples& test, deep::Neural& n, const std::vector<double>& ytest,
                            double searchtuner) {
  std::vector<double> preds;
  preds.reserve(ytest.size());
  for (std::size_t i = 0; i < ytest.size() && i < test.size(); ++i) {
    std::vector<double> out = n.Predict(test[i].Input);
    preds.push_back(algoutils::ToFixed(out.empty() ? 0.0 : out[0], 3));
  }
  algoutils::Accuracy acc = algoutils::Forecastaccuracy(ytest, preds, searchtuner);
  int changes = 0;
  for (std::size_t i = 0; i + 1 < preds.size(); ++i)
    if (preds[i] != preds[i + 1]) ++changes;
  if (changes < 2) acc.accuracy = kNoModel;
  return acc;
}

std::optional<Remembered> ParseParams(std::string_view text) {
  auto nl = text.find('\n');
  std::string first = Trim(text.substr(0, nl));
  auto head = SplitComma(first);
  if (head.size() < 2) return std::nullopt;
  auto score = core::ParseDouble(Trim(head[1]));
  if (!score || !std::isfinite(*score)) return std::nullopt;
  // The last line of the file (a final line end closes it, it does not open a new one).
  std::string_view body = text;
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.remove_suffix(1);
  auto last_nl = body.rfind('\n');
  std::string_view last = last_nl == std::string_view::npos ? body : body.substr(last_nl + 1);
  Remembered r;
  r.score = *score;
  for (std::string_view part : SplitComma(last)) {
    auto v = core::ParseDouble(Trim(part));
    if (v) r.settings.push_back(*v);
  }
  if (r.settings.size() < 6) return std::nullopt;
  r.settings.resize(6);
  for (double v : r.settings)
    if (!std::isfinite(v)) return std::nullopt;
  if (r.settings[5] < 0) return std::nullopt;
  return r;
}

std::optional<Remembered> readparams(const std::string& modelpath) {
  auto text = core::ReadFile(modelpath + "_.param");
  if (!text) return std::nullopt;
  auto r = ParseParams(*text);
  if (!r) core::Warn("readparams neuralavlo - parameter file " + modelpath + "_.param cannot be used; training as for the first time");
  return r;
}

core::Result<void> storeparams(const std::string& settings, const std::string& modelpath, double score) {
  core::Info("storeparams ");
  return core::WriteFileAtomic(modelpath + "_.param", "mape," + core::FormatFixed(score, 3) + "\n" + settings, 0666);
}

core::Result<void> writeProgram(const deep::Neural& n, const std::string& modelpath, const std::string& /*pkey*/) {
  auto json = n.Marshal();
  core::Info("writeProgram neuralavlo");
  if (!json) {
    core::Err("writeProgram neuralavlo - " + json.error().message);
    return std::unexpected(json.error());
  }
  core::Result<void> written = store::SealModel(modelpath, *json);
  if (!written) {
    core::Err("writeProgram neuralavlo - " + written.error().message);
    return core::Fail("Error: encrypting - nn");
  }
  return {};
}

core::Result<deep::Neural> readModel(const std::string& modelpath) {
  core::Result<std::string> plain = store::OpenModel(modelpath);
  if (!plain) {
    core::Err("readModel neuralavlo - " + plain.error().message);
    return std::unexpected(plain.error());
  }
  auto n = deep::Neural::Unmarshal(*plain);
  if (!n) core::Err("readModel neuralavlo - " + n.error().message);
  return n;
}

RunOutcome Run(const Rows& xall, const std::vector<double>& yall, const Rows& xtest, const std::vector<double>& ytest,
               const Rows& XTrain, const std::string& filename, const std::string& /*depvar*/, int modelruns,
               int /*totruns*/, int mode, double searchtuner, const std::string& mainfilepath, deep::Rng& rng) {
  core::Info("Run neuralavlo");
  core::Info("Run neuralavlo AVLO Performing Deep Neural Net Analysis");
  const std::string pkey = store::ModelKey(filename, "_jsonnn");
  const std::string modelpath = mainfilepath + "/" + pkey;

  if (XTrain.empty() || xall.empty()) return Failed(pkey, "no training rows");
  if (yall.size() < xall.size()) return Failed(pkey, "fewer targets than training rows");
  if (xtest.size() < ytest.size()) return Failed(pkey, "fewer test rows than test targets");
  if (modelruns < 1) return Failed(pkey, "modelruns must be at least 1");

  const std::optional<Remembered> remembered = readparams(modelpath);

  deep::training::Examples examples;
  examples.reserve(xall.size());
  for (std::size_t k = 0; k < xall.size(); ++k) examples.push_back({xall[k], {yall[k]}});
  deep::training::Examples test;
  test.reserve(xtest.size());
  for (std::size_t j = 0; j < xtest.size(); ++j) test.push_back({xtest[j], {j < ytest.size() ? ytest[j] : 0.0}});
  const int inputs = static_cast<int>(XTrain[0].size());

  std::vector<double> rates, momenta, decays, w1s, w2s;
  std::vector<long long> widths;
  if (!remembered) {
    rates = algoutils::RandFloats(0.1, 5.959, kCandidates);
    momenta = algoutils::RandFloats(0.0025, 0.91759, kCandidates);
    decays = algoutils::RandFloats(0.0001, 0.01, kCandidates);
    w1s = algoutils::RandFloats(0.001, 0.031, kCandidates);
    w2s = algoutils::RandFloats(0, 0.041, kCandidates);
    widths = algoutils::RandInts(2, 8);
  } else {
    auto around = [](double v) { return algoutils::RandFloats(v - 0.2 * v, v + 0.2 * v, kCandidates); };
    const auto& s = remembered->settings;
    rates = around(s[0]);
    momenta = around(s[1]);
    decays = around(s[2]);
    w1s = around(s[3]);
    w2s = around(s[4]);
    double h = s[5];
    widths = algoutils::RandInts(static_cast<long long>(h - 0.2 * h), static_cast<long long>(0.2 * h + h));
  }
  const Kind kind = KindOf(mode);

  RunOutcome out;
  out.pkey = pkey;
  std::optional<deep::Neural> first_network;
  std::vector<double> point;  // each candidate's point accuracy, by candidate
  for (int k = 1; k <= modelruns; ++k) {
    long long g = rng.Intn(kCandidates - 1);
    long long w = widths.size() > 1 ? rng.Intn(static_cast<long long>(widths.size()) - 1) : 0;
    double lr, momentum, decay, w1, w2;
    long long width;
    if (k == 1 && remembered) {
      const auto& s = remembered->settings;
      lr = s[0], momentum = s[1], decay = s[2], w1 = s[3], w2 = s[4];
      width = static_cast<long long>(s[5]);
    } else {
      lr = At(rates, g + 1), momentum = At(momenta, g + 1), decay = At(decays, g + 1);
      w1 = At(w1s, g + 1), w2 = At(w2s, g + 1);
      width = At(widths, w + 1);
    }
    if (width < 0) width = 0;

    deep::Config cfg;
    cfg.Inputs = inputs;
    cfg.Layout = {inputs, static_cast<int>(width), 1};
    cfg.Activation = kind.activation;
    cfg.mode = kind.mode;
    cfg.Weight = deep::NewNormal(1, 0, rng);
    cfg.Bias = true;
    auto net = deep::Neural::NewNeural(std::move(cfg), rng);
    if (!net) return Failed(pkey, net.error().message);

    deep::training::SGD solver;
    solver.lr = lr == 0 ? 0.01 : lr;
    solver.decay = decay;
    solver.momentum = momentum;
    solver.nesterov = true;
    deep::training::OnlineTrainer trainer(std::move(solver), kVerbosity);
    auto [train, validation] = deep::training::Split(examples, 0.75, rng);
    trainer.Train(*net, train, validation, kEpochs, rng);

    algoutils::Accuracy acc = Predict(test, *net, ytest, searchtuner);
    double score = UsableScore((acc.accuracy + acc.mapemean + acc.mapestd) / 3);
    core::Info("Run neuralavlo - MODEL " + std::to_string(k) + " - MAPE: " + core::FormatFixed(acc.accuracy, 3) +
               ", mapemean=" + core::FormatFixed(acc.mapemean, 3) + ", mapestd=" + core::FormatFixed(acc.mapestd, 3) +
               ", mapeavg=" + core::FormatFixed(score, 3) + "\n\n");
    out.mapemean = acc.mapemean;
    out.mapestd = acc.mapestd;
    if (k == 1) first_network = *net;
    out.candidates.push_back({std::move(*net), score, SettingsText(lr, momentum, decay, w1, w2, static_cast<int>(width))});
    point.push_back(acc.accuracy);
  }

  // Highest score first; the point accuracy travels with its candidate.
  std::vector<std::size_t> order(out.candidates.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return out.candidates[a].mape > out.candidates[b].mape; });
  std::vector<nodenn> sorted;
  sorted.reserve(order.size());
  for (std::size_t i : order) sorted.push_back(std::move(out.candidates[i]));
  out.candidates = std::move(sorted);
  const nodenn& best = out.candidates.front();
  const double B = best.mape;
  // A model is worth storing only when its own predictions scored: constant
  // or non-finite predictions leave the point accuracy at the no-model value.
  const double best_point = point[order.front()];
  const bool usable = B > kNoModel && best_point > kNoModel && std::isfinite(B);

  if (::mkdir(mainfilepath.c_str(), 0755) != 0 && errno != EEXIST)
    core::Err("Run neuralavlo - Message: Cannot create directory: " + mainfilepath +
              ", resulting error: mkdir " + mainfilepath + ": " + std::strerror(errno));

  const deep::Neural* result = &best.model;
  double result_score = B;
  bool write = false;
  if (!remembered) {
    core::Info("Run neuralavlo First Run Updating Mape and Program with Mape=" + core::FormatFixed(B, 3) +
               " for next run");
    write = usable;
  } else if (B > remembered->score) {
    core::Info("Run neuralavlo Found Better Values - Updating Mape and Storing program with New Mape=" +
               core::FormatFixed(B, 3) + " (Old Mape=" + core::FormatFixed(remembered->score, 3) + ") for next run");
    write = usable;
  } else {
    core::Info("Run neuralavlo Not updating Mape and Program - older values are better for next run: Old Mape=" +
               core::FormatFixed(remembered->score, 3) + " (New Mape=" + core::FormatFixed(B, 3) + ")");
    result = &*first_network;
    result_score = remembered->score;
  }
  if (write) {
    if (auto s = storeparams(best.inputsbuf, modelpath, B); !s)
      core::Err("Run neuralavlo - cannot write the parameter file: " + s.error().message);
    if (auto w = writeProgram(best.model, modelpath, pkey); !w) {
      core::Err("Run neuralavlo - " + w.error().message);
      RunOutcome failed;
      failed.pkey = pkey;
      failed.error = "Error: Cannot write algorithm - nn";
      failed.score = -1;
      failed.mapemean = -1;
      failed.mapestd = -1;
      return failed;
    }
  }
  out.score = result_score;
  out.params = result->String();
  return out;
}

RunOutcome Run(const Rows& xall, const std::vector<double>& yall, const Rows& xtest, const std::vector<double>& ytest,
               const Rows& XTrain, const std::string& filename, const std::string& depvar, int modelruns, int totruns,
               int mode, double searchtuner, const std::string& mainfilepath) {
  ClockRng rng;
  return Run(xall, yall, xtest, ytest, XTrain, filename, depvar, modelruns, totruns, mode, searchtuner, mainfilepath,
             rng);
}

core::Result<double> PredictHyper(std::string_view pk, std::string_view predictData, long long usedeploy,
                                  std::string_view filepathtomodels, std::string_view Minmax,
                                  std::string_view Transformtype, int fromhyper) {
  return PredictHyper(pk, core::ParseInputs(predictData), usedeploy, filepathtomodels, Minmax, Transformtype,
                      fromhyper);
}

namespace {
// An opened network with its model line, formatted once per file.
struct Opened {
  deep::Neural net;
  std::string model_line;  // "NN MODEL= <weights>\n"
};
}  // namespace

core::Result<double> PredictHyper(std::string_view pk, std::span<const double> row, long long usedeploy,
                                  std::string_view filepathtomodels, std::string_view Minmax,
                                  std::string_view Transformtype, int fromhyper) {
  static store::ModelCache<Opened> cache;
  const std::string path = store::ModelPath(pk, usedeploy, filepathtomodels);
  auto stored = cache.Get(path, [](const std::string& p) -> core::Result<Opened> {
    auto n = readModel(p);
    if (!n) return std::unexpected(n.error());
    std::string line = "NN MODEL= " + n->String() + "\n";
    return Opened{std::move(*n), std::move(line)};
  });
  if (!stored) {
    core::Err("PredictHyper neuralavlo - " + stored.error().message);
    return std::unexpected(stored.error());
  }
  std::vector<double> inputs(row.begin(), row.end());
  enginefiles::ScaleInputs(inputs, Minmax, Transformtype, fromhyper);
  deep::Neural n = (*stored)->net;  // a fresh copy: forward passes change neuron values
  const std::string text = core::FormatList(inputs);
  core::ConsoleRaw("NN XTEST= " + text + "\n");
  core::ConsoleRaw("NN dataset= {" + text + " []}\n");
  core::ConsoleRaw((*stored)->model_line);
  std::vector<double> out = n.Predict(inputs);
  if (out.empty()) return core::Fail("Error: PredictHyper neuralavlo - the network has no output");
  return out[0];
}

engines::EngineResult RunEngine(const engines::EngineInput& in) {
  // The network learns from the scaled training rows, like every other kind:
  // it is scored on scaled test rows and later asked with scaled inputs.
  RunOutcome r = Run(in.XTrain, in.YTrain, in.XTest, in.YTest, in.XTrain, in.filename, in.depvar, in.modelruns,
                     in.totruns, 4, in.searchtuner, in.modelsfolder);
  return engines::ToEngineResult(r, std::move(r.params));
}

core::Result<double> PredictEngine(const engines::PredictArgs& a) {
  return PredictHyper(a.pk, a.row, a.usedeploy, a.filepathtomodels, a.minmax, a.transformtype, a.fromhyper);
}

}  // namespace neuralavlo
