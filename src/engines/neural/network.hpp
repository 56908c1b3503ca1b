#pragma once
// A small fully connected feed-forward network.
//
// Weights live in one flat array per layer instead of one object per synapse.
// Row j of layer l holds the weights of the synapses feeding neuron j, in the
// order the neuron reads them:
//   layer 0:   Inputs input weights, then the bias weight (when the layer has one)
//   layer l>0: one weight per neuron of layer l-1 (in that layer's order), then
//              the bias weight (when the layer has one)
// A neuron's "out" synapses are column j of the layer above. Walking layers,
// rows and columns in order gives every synapse exactly once, in the order the
// trainer updates them and the dump stores them.
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "engines/neural/random.hpp"

namespace engines::deep {

enum class ActivationType : int { None = 0, Sigmoid = 1, Tanh = 2, ReLU = 3, Linear = 4, Softmax = 5 };
enum class Mode : int { Default = 0, MultiClass = 1, Regression = 2, Binary = 3, MultiLabel = 4 };
enum class LossType : int { None = 0, CrossEntropy = 1, BinaryCrossEntropy = 2, MeanSquared = 3 };

// F(x) from the neuron's summed input.
double Activate(ActivationType a, double x);
// Slope expressed through the neuron's output y.
double ActivateDf(ActivationType a, double y);

// "CE", "BinCE", "MSE", or "N/A" for any other kind.
std::string LossText(LossType l);
// Loss over N examples: estimates and ideals hold N rows of `width` values each.
double LossF(LossType l, std::span<const double> estimate, std::span<const double> ideal, std::size_t width);
// The error signal of one output neuron with activation slope a.
double LossDf(LossType l, double estimate, double ideal, double a);

// Draws one weight per call.
using WeightInitializer = std::function<double()>;
// (u - 0.5) * stdDev + mean, u uniform in [0, 1).
WeightInitializer NewUniform(double stdDev, double mean, Rng& rng);
// normal * stdDev + mean.
WeightInitializer NewNormal(double stdDev, double mean, Rng& rng);

struct Config {
  int Inputs = 0;
  std::vector<int> Layout;  // neurons per layer, first hidden layer first, output last
  ActivationType Activation = ActivationType::None;
  Mode mode = Mode::Default;
  WeightInitializer Weight;  // never stored
  LossType Loss = LossType::None;
  bool Bias = false;
};

struct Layer {
  ActivationType A = ActivationType::None;  // the layer's kind
  ActivationType neuron_kind = ActivationType::None;  // softmax layers have linear neurons
  int size = 0;
  int fan_in = 0;  // weights per neuron before the bias
  bool has_bias = false;
  int row = 0;  // fan_in + has_bias
  std::vector<double> weights;  // size rows of `row` weights
  std::vector<double> values;   // the neurons' last outputs

  double& W(int neuron, int k) { return weights[static_cast<std::size_t>(neuron) * row + k]; }
  double W(int neuron, int k) const { return weights[static_cast<std::size_t>(neuron) * row + k]; }
  // "[[w w] [w w]]": each neuron's input weights.
  std::string String() const;
};

struct Dump {
  Config config;
  std::vector<std::vector<std::vector<double>>> Weights;
};

class Neural {
 public:
  // Builds and initialises a network. Defaults: no initialiser gives
  // NewUniform(0.5, 0); activation None gives sigmoid; loss None gives cross
  // entropy (multi-class, multi-label), binary cross entropy (binary) or mean
  // squared. Fails on a negative input count or layer size, or an empty layout.
  static core::Result<Neural> NewNeural(Config c, Rng& rng);
  // Rebuilds a stored network: the structure of d.config, every weight from
  // d.Weights. Fails when the weights do not fit the structure.
  static core::Result<Neural> FromDump(const Dump& d);

  // Sets every neuron's value from input. A wrong input length is an error and
  // leaves the network unchanged.
  core::Result<void> Forward(std::span<const double> input);
  // Forward pass; the output layer's values. A failed pass (wrong input length)
  // prints an ERROR line and leaves the values as they were.
  std::vector<double> Predict(std::span<const double> input);

  // Layers joined by ",".
  std::string String() const;
  Dump ToDump() const;
  // Compact JSON of the dump.
  core::Result<std::string> Marshal() const;
  static core::Result<Neural> Unmarshal(std::string_view json);

  // Total number of synapses feeding neurons, bias synapses included.
  std::size_t NumWeights() const;

  const Config& config() const { return config_; }
  std::vector<Layer>& layers() { return layers_; }
  const std::vector<Layer>& layers() const { return layers_; }
  // The input of the last successful forward pass.
  const std::vector<double>& last_input() const { return input_; }

 private:
  static core::Result<Neural> Build(Config c);
  Config config_;
  std::vector<Layer> layers_;
  std::vector<double> input_;
};

// Subtract the largest value, exponentiate, divide by the sum.
std::vector<double> Softmax(std::span<const double> x);

}  // namespace engines::deep
