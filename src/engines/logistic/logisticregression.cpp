/*
 * Trains and serves the binary logistic classifier. Run normalises the rows, then hands a
 * LogisticSearch to the shared candidate search. The search reads the remembered settings and the
 * stored model, draws learning rate, regularisation and threshold-draw lists around them, and fits
 * one batch model per candidate. Each fit is scored by sweeping ten decision thresholds over the
 * test rows with ConfusionAt. The best trial's theta is sealed into the model file, and its
 * settings and accuracy go to the parameter file. restoreFromFile reads the sealed theta back, and
 * Predict uses it to score one request row, scaling it like the training rows when asked.
 */
#include "engines/logistic/logisticregression.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/atomic_file.hpp"
#include "core/console.hpp"
#include "store/model_folder.hpp"
#include "store/sealed_model.hpp"
#include "core/numparse.hpp"
#include "core/text.hpp"
#include "core/json_writer.hpp"
#include "core/numfmt.hpp"
#include "data/algoutils.hpp"
#include "engines/candidate_search.hpp"
#include "engines/engine_files.hpp"

namespace engines::logisticregression {

namespace {

constexpr auto kShort = core::TimeForm::Short;
constexpr int kCandidates = 100;

// Every log line in this file uses the short time form.
void Info(std::string_view t) { core::Info(t, kShort); }
void Warn(std::string_view t) { core::Warn(t, kShort); }
void Err(std::string_view t) { core::Err(t, kShort); }

using core::Split;
using core::Trim;

// Compact JSON array of theta in order; this is the plain content sealed into the model file.
std::string ThetaJson(const std::vector<double>& theta) {
  core::JsonWriter w;
  w.BeginArray();
  for (double v : theta) w.Number(v);
  w.EndArray();
  return w.take();
}

// Four decimals each, so 0.0012345, 5 and 0.3 give "0.0012,5.0000,0.3000", the second line of the
// parameter file.
std::string Settings(double lr, double reg, double draw) {
  return core::FormatFixed(lr, 4) + "," + core::FormatFixed(reg, 4) + "," + core::FormatFixed(draw, 4);
}

// Fits one batch gradient-ascent model from theta = 0, sized from the first training row, so an
// empty training set gives a theta of size one. The no-op callback silences training output.
core::Result<goml::linear::Logistic> Fit(double learningRate, double regularization, int iterations, const Rows& xTrain,
                                         const std::vector<double>& yTrain) {
  // A zero learning rate would leave theta at its zero start, so 0.001 is used instead.
  if (learningRate == 0) learningRate = 0.001;
  std::size_t inputs = xTrain.empty() ? 0 : xTrain[0].size();
  goml::linear::Logistic model(goml::linear::kBatchGA, learningRate, regularization, iterations, xTrain, yTrain,
                               std::vector<double>(inputs + 1, 0.0), [](std::string_view) {});
  // A failed fit, such as a theta length that does not match the rows, is passed on unchanged.
  if (auto learned = model.Learn(); !learned) return std::unexpected(learned.error());
  return model;
}

}  // namespace

core::Result<ConfusionMatrix> ConfusionAt(const goml::linear::Logistic& model, const Rows& xTest,
                                          const std::vector<double>& yTest, double decisionBoundary) {
  ConfusionMatrix m;
  // The totals count only labels exactly equal to 1 or 0.
  for (double y : yTest) {
    if (y == 1) ++m.positive;
    if (y == 0) ++m.negative;
  }
  // Rows and labels are paired by index, up to the shorter of the two lists.
  for (std::size_t i = 0; i < xTest.size() && i < yTest.size(); ++i) {
    auto p = model.Predict(xTest[i]);
    if (!p) return std::unexpected(p.error());
    double prob = (*p)[0];
    long long y = static_cast<long long>(yTest[i]);
    if (y == 1) {
      // A probability equal to the threshold counts as positive: at 0.5, p = 0.5 predicts class 1.
      if (prob >= decisionBoundary)
        ++m.truePositive;
      else
        ++m.falseNegative;
    } else if (y == 0) {
      if (prob >= decisionBoundary)
        ++m.falsePositive;
      else
        ++m.trueNegative;
    }
  }
  // Example: 3 positives and 2 negatives, with 2 true positives, 1 false negative, 1 false
  // positive and 1 true negative, give recall 2/3, precision 2/3 and accuracy 3/5 = 0.6.
  m.recall = static_cast<double>(m.truePositive) / static_cast<double>(m.positive);
  m.precision = static_cast<double>(m.truePositive) / static_cast<double>(m.falsePositive + m.truePositive);
  m.accuracy = static_cast<double>(m.trueNegative + m.truePositive) / static_cast<double>(m.negative + m.positive);
  return m;
}

// Failures are logged under the tryValues name and then returned; on success the fitted model is
// moved into the outcome together with its matrix.
core::Result<TryOutcome> tryValues(double learningRate, double regularization, int iterations,
                                   double decisionBoundary, const Rows& xTrain, const Rows& xTest,
                                   const std::vector<double>& yTrain, const std::vector<double>& yTest) {
  auto model = Fit(learningRate, regularization, iterations, xTrain, yTrain);
  if (!model) {
    Err("tryValues Logisticregression - " + model.error().message);
    return std::unexpected(model.error());
  }
  auto m = ConfusionAt(*model, xTest, yTest, decisionBoundary);
  if (!m) {
    Err("tryValues Logisticregression - " + m.error().message);
    return std::unexpected(m.error());
  }
  return TryOutcome{*m, std::move(*model)};
}

// Accuracy is the second comma field of the first line. Settings come from the last non-empty
// line, where parts that do not parse are skipped and only the first three numbers are kept.
// Example: "mape,0.850\n0.0010,5.0000,0.3000\n" gives accuracy 0.85 and settings 0.001, 5, 0.3. A
// file of one line reads that line as the last too, so it fails for want of three numbers.
std::optional<Remembered> ParseParams(std::string_view text) {
  auto nl = text.find('\n');
  std::string first(Trim(text.substr(0, nl)));
  auto head = Split(first, ',');
  if (head.size() < 2) return std::nullopt;
  auto acc = core::ParseDouble(Trim(head[1]));
  if (!acc || !std::isfinite(*acc)) return std::nullopt;
  // Trailing line ends are dropped first, so a final newline does not leave the last line empty.
  std::string_view body = text;
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.remove_suffix(1);
  auto last_nl = body.rfind('\n');
  std::string_view last = last_nl == std::string_view::npos ? body : body.substr(last_nl + 1);
  Remembered r;
  r.accuracy = *acc;
  for (std::string_view part : Split(last, ',')) {
    auto v = core::ParseDouble(Trim(part));
    if (v) r.settings.push_back(*v);
  }
  if (r.settings.size() < 3) return std::nullopt;
  r.settings.resize(3);
  for (double v : r.settings)
    if (!std::isfinite(v)) return std::nullopt;
  return r;
}

// A missing or unreadable file is a silent first run; only a file that exists but does not parse
// is warned about.
std::optional<Remembered> readparams(const std::string& pkey, const std::string& filepathtomodels) {
  const std::string path = store::ParamPath(filepathtomodels, pkey);
  auto text = core::ReadFile(path);
  if (!text) return std::nullopt;
  auto r = ParseParams(*text);
  if (!r) Warn("readparams Logisticregression - parameter file " + path + " cannot be used; training as for the first time");
  return r;
}

// Writes both lines through WriteFileAtomic with mode 0666. The accuracy has three decimals under
// the label mape, and the settings follow with no line end.
core::Result<void> storeparams(const std::string& settings, const std::string& pkey, double accuracy,
                               const std::string& filepathtomodels) {
  Info("storeparams ");
  return core::WriteFileAtomic(store::ParamPath(filepathtomodels, pkey),
                               "mape," + core::FormatFixed(accuracy, 3) + "\n" + settings, 0666);
}

namespace {

// One candidate's settings: learning rate, regularisation and the threshold draw
// (remembered, while the threshold itself is swept on every fit).
struct Setting {
  double lr = 0, reg = 0, draw = 0;
};

// The classifier's part of the candidate search: settings lists, the fit with
// its threshold sweep and the texts. A candidate's accuracy is its best over
// the ten thresholds; ties go to the later threshold and the later candidate.
class LogisticSearch {
 public:
  using Model = std::vector<double>;  // theta
  using Setting = logisticregression::Setting;
  using Trial = engines::Trial<Model, Setting>;
  // Tells the shared search that a later candidate with equal accuracy replaces the earlier one.
  static constexpr bool kLaterWinsTies = true;

  LogisticSearch(const Rows& xTrain, const std::vector<double>& yTrain, const Rows& xTest,
                 const std::vector<double>& yTest, std::string pkey, std::string folder)
      : xtrain_(xTrain), ytrain_(yTrain), xtest_(xTest), ytest_(yTest), pkey_(std::move(pkey)),
        folder_(std::move(folder)) {}

  // Maps the parameter file's three numbers to a Setting paired with its remembered accuracy;
  // nothing means there are no remembered settings.
  std::optional<engines::Remembered<Setting>> ReadParams() {
    auto r = readparams(pkey_, folder_);
    if (!r) return std::nullopt;
    return engines::Remembered<Setting>{{r->settings[0], r->settings[1], r->settings[2]}, r->accuracy};
  }
  core::Result<Model> ReadModel() { return restoreFromFile(store::ModelPath(pkey_, 0, folder_)); }
  // Rescores a stored theta against the current test rows the way Fit scores a new one. A theta
  // whose length is not the test column count plus one, as after a column is added, is not scored.
  std::optional<engines::Scored> Score(const Model& theta) {
    const std::size_t inputs = xtest_.empty() ? 0 : xtest_[0].size();
    if (theta.size() != inputs + 1) return std::nullopt;
    const goml::linear::Logistic model(theta);
    double best = 0;
    bool any = false;
    // The thresholds run 0.05, 0.15, ..., 0.95, ten values in all, and >= lets a later threshold
    // win a tie.
    for (double t = 0.05; t < 1; t += 0.1) {
      auto m = ConfusionAt(model, xtest_, ytest_, t);
      if (!m) return std::nullopt;
      if (m->accuracy >= best) {
        best = m->accuracy;
        any = true;
      }
    }
    // any stays false only if no accuracy compares >= 0, as when every one is NaN.
    if (!any) return std::nullopt;
    return engines::Scored{best, best, -1, -1, engines::kNoFigure, AccuracyAtHalf(model)};
  }
  // Builds the three 100-entry lists once per search, each held inside its own bounds and centred
  // on the remembered value when r is given, or on 0 otherwise.
  void PrepareDraws(const Setting* r, core::Rng& rng) {
    auto list = [&](double v, double lo, double hi) {
      return enginefiles::DrawAround(r ? v : 0.0, 0.2, 0.2, lo, hi, kCandidates, rng);
    };
    rates_ = list(r ? r->lr : 0, 0.0001, 0.006459);
    regs_ = list(r ? r->reg : 0, 4, 10);
    draws_ = list(r ? r->draw : 0, 0.01, 1);
  }
  Setting Draw(int k, core::Rng& rng) {
    core::ConsoleRaw("...Analysing Model " + std::to_string(k) + "\n");
    // Each list is picked independently, and every drawn index is shifted up by one before it is
    // used.
    const int c = rng.Intn(kCandidates - 1), a = rng.Intn(kCandidates - 1), b = rng.Intn(kCandidates - 1);
    const Setting s{rates_[static_cast<std::size_t>(c + 1)], regs_[static_cast<std::size_t>(a + 1)],
                    draws_[static_cast<std::size_t>(b + 1)]};
    core::ConsoleRaw("Model " + std::to_string(k) + "...Testing parameters " + core::FormatFixed(s.draw, 2) +
                     " up to 1.0, Learning Rate: " + core::FormatFixed(s.lr, 3) +
                     ", Regularization: " + core::FormatFixed(s.reg, 3) + "\n");
    return s;
  }
  core::Result<Trial> Fit(const Setting& s, int k, core::Rng&) {
    // A batch fit from theta = 0 is the same at every threshold: fit once, then
    // count the test rows at each threshold.
    auto model = logisticregression::Fit(s.lr, s.reg, k - 1, xtrain_, ytrain_);
    if (!model) {
      Err("tryValues Logisticregression - " + model.error().message);
      Err("Run Logisticregression - " + model.error().message);
      return std::unexpected(model.error());
    }
    // model stays empty unless some threshold's accuracy reaches best; from then on, model and
    // score track the best threshold.
    Trial trial{std::nullopt, s, {}};
    double best = 0, last = 0;
    for (double t = 0.05; t < 1; t += 0.1) {
      auto m = ConfusionAt(*model, xtest_, ytest_, t);
      if (!m) {
        Err("tryValues Logisticregression - " + m.error().message);
        Err("Run Logisticregression - " + m.error().message);
        return std::unexpected(m.error());
      }
      // last ends as the accuracy at 0.95, and that is the figure the log line reports, not the
      // best.
      last = m->accuracy;
      if (m->accuracy >= best) {
        best = m->accuracy;
        trial.model = model->Parameters;
        trial.scored = {best, best, -1, -1};
      }
    }
    // testaccuracy is set apart from the sweep and is always taken at threshold 0.5.
    trial.scored.testaccuracy = AccuracyAtHalf(*model);
    Info("Run Logisticregression - ...Accuracy " + core::FormatFixed(last, 3) + " for Model " + std::to_string(k) +
         "\n");
    return trial;
  }
  void SayBest(const Trial&) {}
  // Logs according to the verdict. stored is dereferenced for every verdict except First, so the
  // search must supply it then.
  void Say(engines::Verdict v, const Trial& best, const Trial* stored) {
    using enum engines::Verdict;
    if (!best.model) return;
    const double B = best.scored.score;
    if (v == First)
      Info("Run Logisticregression First Run Updating Mape and Program with Mape=" + core::FormatFixed(B, 3) +
           " for next run");
    else if (v == Better)
      Info("Run Logisticregression Found Better Values - Updating Mape and Storing program with New Mape=" +
           core::FormatFixed(B, 3) + " (Old Mape=" + core::FormatFixed(stored->scored.score, 3) + ") for next run");
    else
      Info("Run Logisticregression Not updating Mape and Program - older values are better for next run: Old Mape=" +
           core::FormatFixed(stored->scored.score, 3) + " (New Mape=" + core::FormatFixed(B, 3) + ")");
  }
  bool Storable(const Trial&) { return true; }
  core::Result<void> WriteModel(const Trial& t) {
    // A folder that cannot be created is only logged; the seal is still attempted, and its failure
    // becomes the returned error.
    if (auto made = core::CreateFolders(folder_.empty() ? "." : folder_); !made)
      Err("Run Logisticregression - " + made.error().message);
    core::Result<void> sealed = store::SealModel(store::ModelPath(pkey_, 0, folder_), ThetaJson(*t.model));
    if (!sealed) {
      Err("Run Logisticregression - " + sealed.error().message);
      return core::Fail("Error: encrypting - logistics");
    }
    return {};
  }
  // The record's parameter text: theta with seven decimals.
  std::string Text(const Trial& t) {
    std::string text;
    for (std::size_t i = 0; i < t.model->size(); ++i) {
      if (i) text += ',';
      text += core::FormatFixed((*t.model)[i], 7);
    }
    return text;
  }
  // A failed parameter write is logged but not returned, so the sealed model stays stored even
  // when its settings are not.
  void WriteParams(const Trial& t) {
    const Setting& s = t.setting;
    if (auto p = storeparams(Settings(s.lr, s.reg, s.draw), pkey_, t.scored.score, folder_); !p)
      Err("Run Logisticregression - cannot write the parameter file: " + p.error().message);
  }

 private:
  // The share of test rows classified right at the usual threshold of 0.5.
  double AccuracyAtHalf(const goml::linear::Logistic& model) const {
    auto m = ConfusionAt(model, xtest_, ytest_, 0.5);
    // kNoFigure stands in when a test row cannot be scored.
    return m ? m->accuracy : engines::kNoFigure;
  }

  // These are references to the caller's rows, so the search must not outlive them; in Run, both
  // live within one call.
  const Rows& xtrain_;
  const std::vector<double>& ytrain_;
  const Rows& xtest_;
  const std::vector<double>& ytest_;
  std::string pkey_, folder_;
  std::vector<double> rates_, regs_, draws_;
};

}  // namespace

core::Result<RunResult> Run(const engines::ClassifierInput& in) {
  // Unit length is applied only with two or more columns, because a single value divided by its
  // own length would become 1, -1 or 0. Predict keeps the same rule.
  if (!in.XTrain.empty() && in.XTrain[0].size() >= 2) {
    goml::base::Normalize(in.XTrain);
    goml::base::Normalize(in.XTest);
  }
  Info("Run Logisticregression");
  RunResult out;
  // This key names both the model file and the parameter file; it is built from the input file
  // name and kSuffix.
  out.pkey = store::ModelKey(in.filename, kSuffix);
  LogisticSearch kind(in.XTrain, in.YTrain, in.XTest, in.YTest, out.pkey, in.modelsfolder);
  auto searched = engines::SearchCandidates(kind, in.modelruns, in.rng, in.recorder, in.stop);
  if (!searched) return std::unexpected(searched.error());
  // A search that ends with no model, whether fitted or stored, is an error.
  if (!searched->best || !searched->best->model) return core::Fail("Error Run Logisticregression Cannot load model ");
  const auto& result = searched->result();
  out.accuracy = result.scored.score;
  out.theta = *result.model;
  return out;
}

core::Result<std::vector<double>> restoreFromFile(const std::string& path) {
  // An empty path is refused before any file access.
  if (path.empty()) {
    Err("restoreFromFile no path");
    return core::Fail(
        "ERROR: you just tried to restore your model from a file with no path! That's a no-no. Try it with a valid "
        "filepath");
  }
  return store::ReadSealed(
      path,
      [](std::string plain) -> core::Result<std::vector<double>> {
        try {
          auto j = nlohmann::json::parse(plain);
          // A JSON null yields an empty theta, which Predict then reports as "Parameter is nil".
          if (j.is_null()) return std::vector<double>{};
          return j.get<std::vector<double>>();
        } catch (const std::exception& e) {
          std::string text = std::string("model file is not a parameter list: ") + e.what();
          Err("restoreFromFile Logisticregression- " + text);
          return core::Fail(text);
        }
      },
      [](const core::Error& e) { Err("restoreFromFile Logisticregression- " + e.message); });
}

core::Result<double> Predict(const engines::PredictArgs& a) {
  // theta comes through store::OpenCached for the model path.
  auto theta_ptr = store::OpenCached<&restoreFromFile>(a.ModelPath());
  if (!theta_ptr) return std::unexpected(theta_ptr.error());
  const std::vector<double>& theta = **theta_ptr;

  std::vector<double> inputs(a.row.begin(), a.row.end());
  // fromhyper 1 repeats the training scaling in the same order: min-max into [0, 1], then unit
  // length for two or more values, then an optional log.
  if (a.fromhyper == 1) {
    if (a.minmax.empty() && inputs.size() == 1)
      return core::Fail("Error: Predict Logisticregression  - no min-max text to scale the input with");
    inputs = data::algoutils::NormalizeBetween01PointMinMax(inputs, a.minmax);
    if (inputs.size() >= 2) goml::base::NormalizeRow(inputs);
    if (enginefiles::IsLogTransform(a.transformtype)) inputs = data::algoutils::Dolog(inputs);
  }
  if (theta.empty()) {
    Info("Predict Logisticregression");
    return core::Fail("Error: Predict Logisticregression  - Parameter is nil");
  }
  // theta must hold at least inputs + 1 values; entries past that are ignored. Example: theta 0.5,
  // 2 and input 0.25 give z = 1, and 1 / (1 + e^-1) = 0.731.
  if (inputs.size() >= theta.size())
    return core::Fail("Error: Predict Logisticregression  - Parameter length is less than input data");
  double z = theta[0];
  for (std::size_t i = 0; i < inputs.size(); ++i) z += theta[i + 1] * inputs[i];
  return data::algoutils::ToFixed(1.0 / (1.0 + std::exp(-z)), 3);
}


}  // namespace engines::logisticregression
