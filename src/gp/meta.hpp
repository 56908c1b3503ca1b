#pragma once
// Boosted ensembles of evolved programs: a start value plus a sequence of
// programs, each scaled by its step and the learning rate. Ensembles are only
// read back from model files and used for prediction; there is no trainer.
//
// Stored form (members in this order):
//   {"n_rounds":N,"n_early_stopping_round":N,"learning_rate":x,
//    "loss_metric":"mse","row_sampling":0,"col_sampling":0,
//    "programs":[{"op":{...},"loss_metric":"mse"},...],"steps":[...],
//    "used_columns":null,"val_scores":[...],"train_scores":[...],"y_mean":x}
// row_sampling, col_sampling and used_columns are written as 0, 0 and null and
// ignored on reading (a read ensemble uses every column).
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json_writer.hpp"
#include "gp/metrics.hpp"
#include "gp/op.hpp"

namespace gp::meta {

// One member program: its tree and the loss metric it was scored with, which
// decides how raw tree outputs become predictions.
struct Program {
  op::Operator Op;
  metrics::MetricPtr Loss;

  // Raw tree outputs for regression losses; for classification losses the
  // sigmoid of them (proba) or 1 where the output is > 0 and 0 elsewhere.
  // Fails with "Program.go Length of X is < 1" without columns and with
  // "yPred contains NaNs" when any output is NaN.
  core::Result<std::vector<double>> Predict(op::Columns X, bool proba) const;
};

struct GradientBoosting {
  std::uint64_t NRounds = 0;
  std::uint64_t NEarlyStoppingRounds = 0;
  double LearningRate = 0;
  std::shared_ptr<const metrics::DiffMetric> Loss;
  double RowSampling = 0;
  double ColSampling = 0;
  std::vector<Program> Programs;
  std::vector<double> Steps;  // one per program
  // Column indices read by each program; empty: every program reads all of X.
  std::vector<std::vector<std::uint64_t>> UsedCols;
  std::vector<double> ValScores;
  std::vector<double> TrainScores;
  double YMean = 0;  // the start value
  bool UseBestRounds = false;
  std::uint64_t MonitorEvery = 0;

  // YMean minus LearningRate * Steps[i] * (program i's output) summed over
  // the programs; for a classification loss the sigmoid of that (proba) or
  // 1 where the sigmoid is > 0.5 and 0 elsewhere.
  core::Result<std::vector<double>> Predict(op::Columns X, bool proba) const;

  // The stored form (compact JSON).
  std::string MarshalJSON() const;
  // Writes the stored form as the next value of w.
  void WriteJson(core::JsonWriter& w) const;

  // The stored configuration as "Label: value" lines (the training
  // configuration itself is not stored, so it is not shown).
  std::string String() const;
};

// Reads the stored form. The loss must parse and be differentiable ("mse",
// "mae" or "logloss"): otherwise "The '<name>' metric can't be used for
// gradient boosting because it is not differentiable". An ensemble with fewer
// steps than programs is rejected. Missing members read as zero values.
core::Result<GradientBoosting> UnmarshalJSON(std::string_view json);
core::Result<GradientBoosting> FromJson(const nlohmann::json& j);

// Reads one member program {"op":{...},"loss_metric":"..."}.
core::Result<Program> ProgramFromJson(const nlohmann::json& j);

// Element-wise 1 / (1 + e^-y) into a new vector.
std::vector<double> expit(std::span<const double> y);

}  // namespace gp::meta
