#pragma once
// The classifier path: binary logistic regression with a random search over
// learning rate and regularisation and a sweep of the decision threshold.
//
// Model file: models folder + "/" + "<base>_jsonlgt", enveloped; plain content
// the compact JSON array of theta. Parameter file: model file + "_.param":
//   line 1  "mape,%.3f"       the stored model's accuracy
//   line 2  "%.4f,%.4f,%.4f"  learning rate, regularisation, threshold draw (no
//           line end). The threshold draw is remembered but the threshold itself
//           is swept on every fit.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "engines/logistic/goml.hpp"
#include "engines/kind.hpp"

namespace engines::logisticregression {

using Rows = std::vector<std::vector<double>>;

inline constexpr std::string_view kSuffix = "_jsonlgt";

struct ConfusionMatrix {
  int positive = 0;
  int negative = 0;
  int truePositive = 0;
  int trueNegative = 0;
  int falsePositive = 0;
  int falseNegative = 0;
  double recall = 0;
  double precision = 0;
  double accuracy = 0;
};

// Counts the test rows at one decision threshold (labels truncated to integers;
// 1 is positive, 0 negative, others count nowhere).
// A test row the model cannot take (wrong length) is an error.
core::Result<ConfusionMatrix> ConfusionAt(const goml::linear::Logistic& model, const Rows& xTest,
                                          const std::vector<double>& yTest, double decisionBoundary);

struct TryOutcome {
  ConfusionMatrix matrix;
  goml::linear::Logistic model;
};
// One batch fit from theta = 0 and its confusion matrix at decisionBoundary.
core::Result<TryOutcome> tryValues(double learningRate, double regularization, int iterations,
                                   double decisionBoundary, const Rows& xTrain, const Rows& xTest,
                                   const std::vector<double>& yTrain, const std::vector<double>& yTest);

struct RunResult {
  std::string pkey;
  double accuracy = -1;
  std::vector<double> theta;  // the best model
};
// Scales in.XTrain and in.XTest to unit length in place when they have two or
// more columns, searches in.modelruns candidates and stores the best when it
// beats the remembered accuracy.
core::Result<RunResult> Run(const engines::ClassifierInput& in);

// Nothing when the file is missing, its first line has no numeric second
// part or its last line holds fewer than three numbers: a first training.
struct Remembered {
  double accuracy = 0;
  std::vector<double> settings;  // learning rate, regularisation, threshold draw
};
std::optional<Remembered> ParseParams(std::string_view text);
std::optional<Remembered> readparams(const std::string& pkey, const std::string& filepathtomodels);
core::Result<void> storeparams(const std::string& settings, const std::string& pkey, double accuracy,
                               const std::string& filepathtomodels);

// The theta stored in a model file.
core::Result<std::vector<double>> restoreFromFile(const std::string& path);

// Probability of class 1, rounded to three decimals. fromhyper 1 scales the
// request inputs like the training rows (min-max text, unit length, optional log).
core::Result<double> Predict(const engines::PredictArgs& a);


}  // namespace engines::logisticregression
