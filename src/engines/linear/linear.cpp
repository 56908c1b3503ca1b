/*
 * Fits ordinary least squares with a leading constant column, keeps the coefficients as sealed
 * comma-separated text, and answers predictions from them. Run reads the stored coefficients, fits
 * new ones on the scaled training rows, and scores both on the scaled test rows through predict.
 * It reports them to the recorder and writes the new text only when the fit succeeded and its
 * score is strictly higher. readModel and writeProgram are the only readers and writers of the
 * model file. PredictHyper and its batch form reopen the coefficients through the store cache and
 * scale request inputs before taking the dot product.
 */
#include "engines/linear/linear.hpp"

#include <Eigen/Dense>
#include <chrono>
#include <cmath>

#include "core/console.hpp"
#include "engines/engine_files.hpp"
#include "store/model_folder.hpp"
#include "store/sealed_model.hpp"
#include "core/numparse.hpp"
#include "core/text.hpp"
#include "core/numfmt.hpp"
#include "data/algoutils.hpp"

namespace engines::linearregression {

namespace {

using engines::kNoModel;
using engines::kMissingModel;

// This kind's console lines carry the short time form.
constexpr auto kShort = core::TimeForm::Short;


}  // namespace

// Returns n + 1 coefficients, the constant first; n is taken from the first row, so every other
// row must match it.
core::Result<std::vector<double>> Fit(const Rows& inputs, const std::vector<double>& y) {
  if (inputs.empty() || inputs.size() != y.size()) return core::Fail("no observations to fit");
  const size_t n = inputs[0].size();
  const size_t m = inputs.size();
  // For example, two inputs need at least three rows; two rows fail here before any matrix is
  // built.
  if (m < n + 1) return core::Fail("not enough observations: " + std::to_string(m) + " for " + std::to_string(n) + " inputs");
  Eigen::MatrixXd a(static_cast<Eigen::Index>(m), static_cast<Eigen::Index>(n + 1));
  Eigen::VectorXd b(static_cast<Eigen::Index>(m));
  for (size_t i = 0; i < m; ++i) {
    if (inputs[i].size() != n) return core::Fail("observation " + std::to_string(i) + " has the wrong number of inputs");
    const auto r = static_cast<Eigen::Index>(i);
    // Column 0 is all ones, so coef[0] comes out as the intercept.
    a(r, 0) = 1.0;
    for (size_t j = 0; j < n; ++j) a(r, static_cast<Eigen::Index>(j + 1)) = inputs[i][j];
    b(r) = y[i];
  }
  // Column pivoting keeps the solution sound when an input is constant (scaled to
  // all zeros): its coefficient comes out 0 instead of a division by zero.
  Eigen::VectorXd x = a.colPivHouseholderQr().solve(b);
  std::vector<double> coef(n + 1);
  for (size_t j = 0; j <= n; ++j) coef[j] = x(static_cast<Eigen::Index>(j));
  return coef;
}

// The shortest round-trip form lets ParseModelText give back the same doubles; an empty list gives
// empty text.
std::string ModelText(const std::vector<double>& coef) {
  std::string s;
  for (size_t i = 0; i < coef.size(); ++i) {
    if (i) s += ',';
    s += core::FormatJsonNumber(coef[i]);
  }
  return s;
}

// Used only for the recorded parameters and leaderboard, never for the model file: {2, 0.5} gives
// "2.00000,0.50000".
std::string ParamText(const std::vector<double>& coef) {
  std::string s;
  for (size_t i = 0; i < coef.size(); ++i) {
    if (i) s += ',';
    s += core::FormatFixed(coef[i], 5);
  }
  return s;
}

// No length check happens here; PredictHyper and predict check or trim the count against the input
// row.
std::vector<double> ParseModelText(std::string_view text) {
  std::vector<double> out;
  for (auto piece : core::Split(text, ',')) out.push_back(core::ParseDoubleOr0(piece));
  return out;
}

core::Result<std::vector<double>> readModel(const std::string& path) {
  // An empty path fails before the store is touched.
  if (path.empty()) {
    core::Warn("readModel linearregression no path", kShort);
    return core::Fail(
        "ERROR: you just tried to restore your model from a file with no path! That's a no-no. Try it with a valid "
        "filepath");
  }
  // Warnings from this reader carry one shared prefix, whether from the parse step or from
  // ReadSealed's error callback.
  auto say = [](const std::string& text) { core::Warn("readModel linearregression - " + text, kShort); };
  return store::ReadSealed(
      path,
      [&](std::string plain) -> core::Result<std::vector<double>> {
        // An envelope that does not open (wrong passphrase, damaged file) is not a model.
        if (plain.empty()) {
          const std::string text = "model file " + path + " does not open (wrong passphrase or damaged file)";
          say(text);
          return core::Fail(text);
        }
        return ParseModelText(plain);
      },
      [&](const core::Error& e) { say(e.message); });
}

// The key is not used; any sealing failure gives one fixed message.
core::Result<void> writeProgram(const std::string& model, const std::string& path, const std::string& /*pkey*/) {
  if (!store::SealModel(path, model)) return core::Fail("Error: encrypting - Linearregression");
  return {};
}

core::Result<double> PredictRow(const Fitted& f, const std::vector<double>& row) {
  // Fails even with coefficients present when fewer than three observations were counted, so Run's
  // tiny training sets score as failures.
  if (f.observations < 3) return core::Fail("not enough data points");
  if (f.coef.empty()) return core::Fail("the regression has not been fitted");
  if (row.size() + 1 != f.coef.size())
    return core::Fail("wrong number of inputs: " + std::to_string(row.size()) + ", expected " +
                      std::to_string(f.coef.size() - 1));
  // Example: coef {1, 2, 3} and row {0.5, 0.25} give 1 + 1 + 0.75 = 2.75.
  double p = f.coef[0];
  for (size_t i = 0; i < row.size(); ++i) p += f.coef[i + 1] * row[i];
  return p;
}

PredictScores predict(const Rows& xtest, const std::vector<double>& ytest, const Fitted& model, double searchtuner,
                      const std::vector<double>& oldc) {
  std::vector<double> pred(xtest.size());
  for (size_t i = 0; i < xtest.size(); ++i) {
    auto p = PredictRow(model, xtest[i]);
    // The first row that fails aborts the scoring with all four scores -1, dropping any
    // stored-model score too.
    if (!p) {
      core::Err("predict Linearregression -" + p.error().message, kShort);
      return {-1, -1, -1, -1};
    }
    pred[i] = *p;
  }
  PredictScores s;
  // Stays at kMissingModel when there are no stored coefficients, which any real score of the new
  // fit beats.
  s.mapeold = kMissingModel;
  if (!oldc.empty()) {
    std::vector<double> old(xtest.size());
    for (size_t i = 0; i < xtest.size(); ++i) {
      // Stored coefficients are trimmed to the row: with two stored values and three inputs, only
      // the constant and the first input count; surplus coefficients are ignored.
      const size_t k = std::min(oldc.size(), xtest[i].size() + 1);
      double sum = 0;
      for (size_t t = 0; t < k; ++t) sum += oldc[t] * (t == 0 ? 1.0 : xtest[i][t - 1]);
      old[i] = sum;
    }
    const auto o = data::algoutils::Forecastaccuracy(ytest, old, searchtuner);
    s.mapeold = o.accuracy;
    s.r2old = o.r2;
  }
  auto a = data::algoutils::Forecastaccuracy(ytest, pred, searchtuner);
  // The new fit gets the three-way mean while the stored one keeps its point accuracy only.
  s.mapenew = (a.accuracy + a.mapemean + a.mapestd) / 3;
  s.r2new = a.r2;
  s.mapemean = a.mapemean;
  s.mapestd = a.mapestd;
  return s;
}

namespace {

// One candidate, the new fit; the stored coefficients, when there are any, are candidate 0.
// Each with the accuracy the kind reports when it keeps that model.
void RecordCandidates(engines::KindRecorder& recorder, const PredictScores& s, const std::vector<double>& oldc,
                      const std::string& param_text, double seconds, std::string failure) {
  // One candidate is announced even when the stored coefficients are reported as candidate 0.
  recorder.Started(1);
  if (!oldc.empty())
    recorder.Tried({.candidate = 0,
                    .settings = ParamText(oldc),
                    .accuracy = s.mapeold > kNoModel
                                    ? enginefiles::UsableScore((s.mapeold + s.mapemean + s.mapestd) / 3)
                                    : engines::kNoFigure,
                    .r2 = s.r2old,
                    .testaccuracy = engines::kNoFigure,
                    .seconds = 0,
                    .failure = {}});
  recorder.Tried({.candidate = 1,
                  .settings = param_text,
                  .accuracy = s.mapenew > kNoModel
                                  ? enginefiles::UsableScore((s.mapenew + s.mapemean + s.mapestd) / 3)
                                  : engines::kNoFigure,
                  .r2 = s.r2new,
                  .testaccuracy = engines::kNoFigure,
                  .seconds = seconds,
                  .failure = std::move(failure)});
}

}  // namespace

engines::EngineOutcome Run(const engines::EngineInput& in) {
  engines::EngineResult out;
  out.pkey = store::ModelKey(in.filename, kSuffix);
  const std::string path = store::ModelPath(out.pkey, 0, in.modelsfolder);
  core::Info(
      "Run Linearregression- AVLO Performing Linear Regression Deep Learning of Data...Models Being Searched for Best "
      "Parameters filepath=" +
      path, kShort);
  // A missing first row or zero inputs fails before reading the stored model.
  if (in.XTrain.empty() || in.XTrain[0].empty())
    return engines::RunFailed("Run Linearregression- no training rows to fit");
  // One fit is the kind's one candidate: it starts only while the budget lasts.
  if (in.stop.Stopped()) return engines::RunFailed(std::string(engines::kNoCandidateInTime));
  const size_t n = in.XTrain[0].size();

  std::vector<double> oldc;
  // A missing or unreadable stored model leaves oldc empty, which predict treats as no stored
  // model.
  if (auto stored = readModel(path)) oldc = std::move(*stored);
  const auto since = std::chrono::steady_clock::now();

  Fitted model;
  // The count is what PredictRow checks against three.
  model.observations = std::min(in.XTrain.size(), in.YTrain.size());
  auto fit = Fit(in.XTrain, in.YTrain);
  std::vector<double> coef(n + 1, 0.0);  // a failed fit leaves nothing to compare but zeros
  if (fit) {
    model.coef = *fit;
    coef = *fit;
  }
  // A NaN coefficient ends the run with kNoModel and no params: a result, not a failed run.
  for (double c : coef) {
    if (std::isnan(c)) {
      core::Info("Run Linearregression- Model not found!", kShort);
      out.mape = kNoModel;
      return out;
    }
  }

  // With a failed fit, model.coef is empty, so PredictRow fails and predict returns the all -1
  // scores.
  auto s = predict(in.XTest, in.YTest, model, in.searchtuner, oldc);
  // A score that is not a number (predictions that overflow) means no usable
  // model, as for every other kind.
  s.mapenew = enginefiles::UsableScore(s.mapenew);
  s.mapeold = enginefiles::UsableScore(s.mapeold);
  out.mapemean = s.mapemean;
  out.mapestd = s.mapestd;
  const std::string model_text = ModelText(coef);
  const std::string param_text = ParamText(coef);
  if (in.recorder)
    RecordCandidates(*in.recorder, s, oldc, param_text,
                     std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count(),
                     fit ? std::string() : fit.error().message);
  // Neither model is usable: nothing is written and the candidate scores kNoModel.
  if (s.mapenew <= kNoModel && s.mapeold <= kNoModel) {
    core::Info("Run Linearregression- Model parameters not updated - model quality too low!", kShort);
    out.mape = kNoModel;
    return out;
  }
  double kept;
  // A failed fit never replaces a stored model, whatever the scores say.
  if (fit && s.mapenew > s.mapeold) {
    core::Info("Run Linearregression- Model parameters updated with new coefficients and MAPE=" +
               core::FormatFixed(s.mapenew, 3), kShort);
    // Failing to write the sealed file turns the whole run into a failed run.
    if (!writeProgram(model_text, path, out.pkey))
      return engines::RunFailed("Error: Cannot write algorithm - Linearregression");
    kept = s.mapenew;
    if (in.recorder) in.recorder->Kept(1);
  } else {
    // Kept(0) is reported only when there was a stored candidate 0 to keep.
    if (in.recorder && !oldc.empty()) in.recorder->Kept(0);
    core::Info("Run Linearregression- Model parameters not updated - older coefficients are better.", kShort);
    kept = s.mapeold;
  }
  // Example: kept 0.9, mapemean 0.8, mapestd 0.7 give (0.9 + 0.8 + 0.7) / 3 = 0.8.
  out.mape = enginefiles::UsableScore((kept + s.mapemean + s.mapestd) / 3);
  out.params = param_text;
  return out;
}

core::Result<double> PredictHyper(const engines::PredictArgs& a) {
  // The coefficients come through the store cache keyed by the model path, so readModel need not
  // run for every prediction.
  auto coef = store::OpenCached<&readModel>(a.ModelPath());
  if (!coef) {
    core::Err("PredictHyper Linearregression -" + coef.error().message, kShort);
    return std::unexpected(coef.error());
  }
  std::vector<double> in(a.row.begin(), a.row.end());
  // fromhyper decides whether raw request inputs are scaled with minmax and transformtype first.
  enginefiles::ScaleInputs(in, a.minmax, a.transformtype, a.fromhyper);
  const auto& c = **coef;
  // More inputs than weights fails; fewer inputs use only the leading weights.
  if (in.size() + 1 > c.size()) {
    std::string msg = "PredictHyper Linearregression - the model has " + std::to_string(c.empty() ? 0 : c.size() - 1) +
                      " inputs, " + std::to_string(in.size()) + " given";
    core::Err(msg, kShort);
    return core::Fail(msg);
  }
  // Example: c {1, 2, 3} and input {0.5} give 1 + 1 = 2; an empty model with no inputs gives 0.
  double p = c.empty() ? 0 : c[0];
  for (size_t i = 0; i < in.size(); ++i) p += c[i + 1] * in[i];
  return p;
}

core::Result<void> PredictHyperBatch(const engines::PredictArgs& a, std::span<const double> rows, std::size_t cols,
                                     std::vector<double>& out) {
  // The batch form shares the single-row reader and falls back on PredictHyper for the one-row
  // form; constant marks c[0] as the intercept.
  static constexpr enginefiles::LinearForm kForm{
      .constant = true, .open_failed = "PredictHyper Linearregression -", .one = &PredictHyper};
  return enginefiles::PredictLinearBatch<&readModel>(kForm, a, rows, cols, out);
}

}  // namespace engines::linearregression
