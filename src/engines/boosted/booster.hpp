#pragma once
// Gradient-boosted regression trees and classifiers from libxgboost.
//
// booster.cpp is the only file that sees the library's C API. A Booster owns
// one trained ensemble; its text form is the library's own JSON model, which
// the kind seals in the same envelope as every model file. Training uses the
// histogram method and stops early on a held-out slice of the training rows,
// keeping the rounds up to the best one.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/stop_token.hpp"

namespace engines::boosted {

// The settings one candidate is trained with.
struct TreeSettings {
  int max_depth = 6;
  double eta = 0.3;               // learning rate
  int max_rounds = 200;           // boosting rounds at most
  int early_stop = 20;            // stop after this many rounds without a better held-out loss
  double subsample = 1.0;         // share of rows drawn per tree
  double min_child_weight = 1.0;  // smallest hessian sum of a leaf
  bool logistic = false;          // class probabilities (binary logistic) instead of squared error
  core::StopToken stop;           // asked before each round: once raised, no more rounds
};

// Rows of numbers laid out one row after the other.
struct Dense {
  std::span<const float> values;  // rows * cols values
  std::size_t rows = 0;
  std::size_t cols = 0;
};

class Booster {
 public:
  Booster(Booster&&) noexcept;
  Booster& operator=(Booster&&) noexcept;
  ~Booster();

  // Trains on train/labels with early stopping on valid/vlabels (which may be
  // empty: then every round is kept). Same seed and data give the same model.
  static core::Result<Booster> Train(const Dense& train, std::span<const float> labels, const Dense& valid,
                                     std::span<const float> vlabels, const TreeSettings& settings,
                                     std::uint64_t seed, int threads);
  // A model from its JSON text; anything the library does not accept fails.
  static core::Result<Booster> FromJson(std::string_view json);
  core::Result<std::string> ToJson() const;

  // Predictions for rows of cols doubles each (probabilities for a classifier),
  // appended to out after clearing it. Safe to call from several threads.
  core::Result<void> Predict(std::span<const double> rows, std::size_t cols, std::vector<double>& out) const;

  // Input columns the model was trained on, and rounds kept.
  std::size_t Features() const { return features_; }
  int Rounds() const { return rounds_; }

 private:
  struct Handle;
  explicit Booster(std::unique_ptr<Handle> h);
  std::unique_ptr<Handle> h_;
  std::size_t features_ = 0;
  int rounds_ = 0;
};

}  // namespace engines::boosted
