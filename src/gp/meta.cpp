/*
 * Reads boosted ensembles of evolved programs from JSON, writes them back and turns input columns
 * into predictions. FromJson and ProgramFromJson build a GradientBoosting from a parsed document
 * and turn nlohmann exceptions into error results; UnmarshalJSON puts text parsing in front of
 * them. GradientBoosting::Predict starts every row at YMean, asks each member Program for its
 * outputs on its chosen columns, subtracts them scaled by step and learning rate, then applies the
 * loss's classification rule. WriteJson emits the stored members in a fixed order, and MarshalJSON
 * returns that text.
 */
#include "gp/meta.hpp"

#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "core/numfmt.hpp"
#include "gp/op_json.hpp"

namespace gp::meta {
namespace {

core::Result<void> CheckColumns(op::Columns X) {
  // An empty column list has no row count, so it is refused before X[0] is read; unequal columns
  // come next, e.g. sizes 5 then 4 give "(4 != 5)".
  if (X.empty()) return core::Fail("Program.go Length of X is < 1");
  for (const auto& col : X) {
    if (col.size() != X[0].size()) {
      return core::Fail(fmt::format("X columns have unequal lengths ({} != {})", col.size(), X[0].size()));
    }
  }
  return {};
}

core::Result<void> CheckSteps(std::size_t programs, std::size_t steps) {
  // Fewer steps than programs would leave some program without a step in Predict; extra steps are
  // accepted and never read.
  if (steps < programs) {
    return core::Fail(fmt::format("The ensemble has {} programs but only {} steps", programs, steps));
  }
  return {};
}

// A member that is absent or null reads as the zero value.
template <class T>
T MemberOr(const nlohmann::json& j, const char* key, T zero) {
  const auto it = j.find(key);
  // A member of the wrong type makes get throw a json exception, which the callers' try blocks
  // turn into an error result.
  if (it == j.end() || it->is_null()) return zero;
  return it->get<T>();
}

void WriteNumbers(core::JsonWriter& w, const std::vector<double>& v) {
  w.BeginArray();
  for (double x : v) w.Number(x);
  w.EndArray();
}

}  // namespace

std::vector<double> expit(std::span<const double> y) {
  std::vector<double> p(y.size());
  // Large negative outputs make exp overflow to infinity and give 0; large positive ones give 1.
  for (std::size_t i = 0; i < y.size(); ++i) p[i] = 1 / (1 + std::exp(-y[i]));
  return p;
}

core::Result<std::vector<double>> Program::Predict(op::Columns X, bool proba) const {
  if (auto ok = CheckColumns(X); !ok) return std::unexpected(ok.error());
  if (!Op) return core::Fail("the program has no expression tree");
  std::vector<double> y = Op->Eval(X);
  for (double v : y) {
    // One NaN output fails the whole prediction; no partial vector is returned.
    if (std::isnan(v)) return core::Fail("yPred contains NaNs");
  }
  if (Loss && Loss->Classification()) {
    if (proba) return expit(y);
    // Thresholding the raw output at 0 gives the same labels as thresholding its sigmoid at 0.5,
    // without computing the sigmoid.
    for (double& v : y) v = v > 0 ? 1.0 : 0.0;
  }
  return y;
}

core::Result<std::vector<double>> GradientBoosting::Predict(op::Columns X, bool proba) const {
  if (auto ok = CheckColumns(X); !ok) return std::unexpected(ok.error());
  if (auto ok = CheckSteps(Programs.size(), Steps.size()); !ok) return std::unexpected(ok.error());
  const std::size_t n = X[0].size();
  // Every row starts at the start value before any program contributes.
  std::vector<double> yPred(n, YMean);
  std::vector<op::Column> picked;
  for (std::size_t i = 0; i < Programs.size(); ++i) {
    op::Columns input = X;
    // With UsedCols set, program i sees only the listed columns in the listed order, e.g.
    // UsedCols[i] = {2, 0} makes X[2] its column 0 and X[0] its column 1; each index is checked
    // against X.
    if (!UsedCols.empty()) {
      if (i >= UsedCols.size()) return core::Fail(fmt::format("no used columns for program {}", i));
      // picked is reused for each program, so it is cleared to keep the previous program's columns
      // out.
      picked.clear();
      for (const std::uint64_t c : UsedCols[i]) {
        if (c >= X.size()) return core::Fail(fmt::format("used column {} is beyond the {} input columns", c, X.size()));
        picked.push_back(X[c]);
      }
      input = picked;
    }
    auto update = Programs[i].Predict(input, false);
    if (!update) return std::unexpected(update.error());
    // Example: LearningRate 0.1, Steps[i] 2 and a program output of 3 lower that row by 0.6.
    const double scale = LearningRate * Steps[i];
    for (std::size_t j = 0; j < n; ++j) yPred[j] -= scale * (*update)[j];
  }
  if (Loss && Loss->Classification()) {
    std::vector<double> p = expit(yPred);
    if (proba) return p;
    // Here the cut is applied to the sigmoid of the summed score, so 0.5 is the threshold.
    for (double& v : p) v = v > 0.5 ? 1.0 : 0.0;
    return p;
  }
  return yPred;
}

void GradientBoosting::WriteJson(core::JsonWriter& w) const {
  // An absent loss is written as the empty name, which FromJson does not accept when reading it
  // back.
  const std::string loss = Loss ? Loss->String() : "";
  w.BeginObject();
  w.MemberInt("n_rounds", static_cast<long long>(NRounds));
  w.MemberInt("n_early_stopping_round", static_cast<long long>(NEarlyStoppingRounds));
  w.MemberNumber("learning_rate", LearningRate);
  w.Member("loss_metric", loss);
  w.MemberInt("row_sampling", 0);
  w.MemberInt("col_sampling", 0);
  w.Key("programs").BeginArray();
  for (const auto& p : Programs) {
    w.BeginObject();
    w.Key("op");
    op::WriteSerialOp(w, op::SerializeOp(p.Op));
    // A member without its own loss is stored with the ensemble's loss name.
    w.Member("loss_metric", p.Loss ? p.Loss->String() : loss);
    w.EndObject();
  }
  w.EndArray();
  w.Key("steps");
  WriteNumbers(w, Steps);
  // Written as null whatever UsedCols holds.
  w.Key("used_columns").Null();
  w.Key("val_scores");
  WriteNumbers(w, ValScores);
  w.Key("train_scores");
  WriteNumbers(w, TrainScores);
  w.MemberNumber("y_mean", YMean);
  w.EndObject();
}

std::string GradientBoosting::MarshalJSON() const {
  core::JsonWriter w;
  WriteJson(w);
  return w.take();
}

std::string GradientBoosting::String() const {
  std::string s;
  s += "Loss metric: " + (Loss ? Loss->String() : std::string()) + "\n";
  s += "Number of rounds: " + core::FormatInt(static_cast<long long>(NRounds)) + "\n";
  s += "Early stopping rounds: " + core::FormatInt(static_cast<long long>(NEarlyStoppingRounds)) + "\n";
  s += "Learning rate: " + core::FormatDefault(LearningRate) + "\n";
  s += "Number of programs: " + core::FormatInt(static_cast<long long>(Programs.size())) + "\n";
  s += "Start value: " + core::FormatDefault(YMean);
  return s;
}

core::Result<Program> ProgramFromJson(const nlohmann::json& j) {
  try {
    if (!j.is_object()) return core::Fail("a program must be a JSON object");
    Program p;
    // A missing "op" member is handed on as an empty object, so the absence is judged by the op
    // reader rather than here.
    auto serial = op::SerialOpFromJson(j.contains("op") ? j.at("op") : nlohmann::json::object());
    if (!serial) return std::unexpected(serial.error());
    auto tree = op::ParseOp(*serial);
    if (!tree) return std::unexpected(tree.error());
    p.Op = std::move(*tree);
    // A member's loss need not be differentiable; a missing loss_metric reads as the empty name,
    // which ParseMetric rejects as unknown.
    auto loss = metrics::ParseMetric(MemberOr<std::string>(j, "loss_metric", ""), 1);
    if (!loss) return std::unexpected(loss.error());
    p.Loss = std::move(*loss);
    return p;
  } catch (const nlohmann::json::exception& e) {
    return core::Fail(e.what());
  }
}

core::Result<GradientBoosting> FromJson(const nlohmann::json& j) {
  try {
    if (!j.is_object()) return core::Fail("a boosting ensemble must be a JSON object");
    GradientBoosting gb;
    const std::string name = MemberOr<std::string>(j, "loss_metric", "");
    auto loss = metrics::ParseMetric(name, 1);
    if (!loss) return std::unexpected(loss.error());
    // The cast succeeds only for differentiable metrics; a negated name such as "neg_mse" parses
    // to a wrapper that is not a DiffMetric and is rejected here.
    gb.Loss = std::dynamic_pointer_cast<const metrics::DiffMetric>(*loss);
    if (!gb.Loss) {
      return core::Fail(fmt::format(
          "The '{}' metric can't be used for gradient boosting because it is not differentiable", (*loss)->String()));
    }
    gb.NRounds = MemberOr<std::uint64_t>(j, "n_rounds", 0);
    gb.NEarlyStoppingRounds = MemberOr<std::uint64_t>(j, "n_early_stopping_round", 0);
    gb.LearningRate = MemberOr<double>(j, "learning_rate", 0);
    // Absent or null programs leave the ensemble without members; a member that fails to read ends
    // the whole read with that member's error.
    if (const auto it = j.find("programs"); it != j.end() && !it->is_null()) {
      if (!it->is_array()) return core::Fail("\"programs\" must be an array");
      for (const auto& pj : *it) {
        auto p = ProgramFromJson(pj);
        if (!p) return std::unexpected(p.error());
        gb.Programs.push_back(std::move(*p));
      }
    }
    gb.Steps = MemberOr<std::vector<double>>(j, "steps", {});
    gb.ValScores = MemberOr<std::vector<double>>(j, "val_scores", {});
    gb.TrainScores = MemberOr<std::vector<double>>(j, "train_scores", {});
    gb.YMean = MemberOr<double>(j, "y_mean", 0);
    // Checked once all members and steps are read, so the message can give both counts.
    if (auto ok = CheckSteps(gb.Programs.size(), gb.Steps.size()); !ok) return std::unexpected(ok.error());
    return gb;
  } catch (const nlohmann::json::exception& e) {
    return core::Fail(e.what());
  }
}

core::Result<GradientBoosting> UnmarshalJSON(std::string_view json) {
  // Parsing without exceptions yields a discarded value on malformed text, reported with one fixed
  // message.
  nlohmann::json j = nlohmann::json::parse(json, nullptr, false);
  if (j.is_discarded()) return core::Fail("invalid JSON in boosting ensemble");
  return FromJson(j);
}

}  // namespace gp::meta
