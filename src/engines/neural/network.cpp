/*
 * Holds the feed-forward network's arithmetic and persistence: activation functions and their
 * derivatives, losses, weight initialisers, softmax, and Neural's build, initialisation, forward
 * pass and serialisation. Build turns a Config into layers whose weights sit in one flat vector
 * per layer, with one row per neuron holding its fan-in weights and then an optional bias.
 * NewNeural fills those rows from the configured initialiser, Forward walks the layers in order
 * leaving each layer's outputs in its values, and Predict returns the last layer's outputs.
 * Marshal writes the config and weights as JSON. Unmarshal parses them into a Dump, and FromDump
 * checks every size against the stored weights before building.
 */
#include "engines/neural/network.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <nlohmann/json.hpp>

#include "core/console.hpp"
#include "core/json_writer.hpp"
#include "core/numfmt.hpp"

namespace engines::deep {

double Activate(ActivationType a, double x) {
  switch (a) {
    case ActivationType::Sigmoid:
      return 1.0 / (1.0 + std::exp(-x));
    case ActivationType::Tanh: {
      // tanh(x) is computed as (1 - e^-2x) / (1 + e^-2x), so x = 0 gives 0.
      double e = std::exp(-2.0 * x);
      // The quotient is exactly -1 long before e overflows; inf/inf would be NaN.
      if (std::isinf(e)) return -1.0;
      return (1.0 - e) / (1.0 + e);
    }
    case ActivationType::ReLU:
      return std::max(x, 0.0);
    default:
      // Any other kind, including Linear and None, passes x through unchanged.
      return x;
  }
}

// Derivatives take the activation's output y, not its input: a sigmoid output of 0.5 gives 0.25,
// and a tanh output of 0.5 gives 0.75.
double ActivateDf(ActivationType a, double y) {
  switch (a) {
    case ActivationType::Sigmoid:
      return y * (1.0 - y);
    case ActivationType::Tanh:
      return 1.0 - y * y;
    case ActivationType::ReLU:
      return y > 0 ? 1.0 : 0.0;
    default:
      return 1.0;
  }
}

std::string LossText(LossType l) {
  switch (l) {
    case LossType::CrossEntropy:
      return "CE";
    case LossType::BinaryCrossEntropy:
      return "BinCE";
    case LossType::MeanSquared:
      return "MSE";
    default:
      return "N/A";
  }
}

double LossF(LossType l, std::span<const double> estimate, std::span<const double> ideal, std::size_t width) {
  // n is the number of rows, estimate.size() / width; six estimates of width three make two rows.
  // ideal is read at the same indexes, so it must be at least as long as estimate.
  std::size_t n = width == 0 ? 0 : estimate.size() / width;
  double sum = 0;
  switch (l) {
    case LossType::CrossEntropy:
      for (std::size_t i = 0; i < estimate.size(); ++i) sum += ideal[i] * std::log(estimate[i]);
      return -sum / static_cast<double>(n);
    case LossType::BinaryCrossEntropy:
      for (std::size_t i = 0; i < estimate.size(); ++i) {
        double e = estimate[i], t = ideal[i];
        // The 1e-16 keeps both logs finite when an estimate is exactly 0 or 1.
        sum += t * std::log(e + 1e-16) + (1 - t) * std::log(1 - e + 1e-16);
      }
      return -sum / static_cast<double>(n);
    case LossType::MeanSquared:
      for (std::size_t i = 0; i < estimate.size(); ++i) {
        double d = estimate[i] - ideal[i];
        sum += d * d;
      }
      // Mean squared error averages over every entry (rows times width), while the two
      // cross-entropies average over rows only.
      return sum / static_cast<double>(n * width);
    default:
      return 0;
  }
}

// For the cross-entropies the gradient reduces to estimate - ideal, the usual form when they
// follow softmax or sigmoid outputs; a is used only by mean squared error.
double LossDf(LossType l, double estimate, double ideal, double a) {
  if (l == LossType::MeanSquared) return (estimate - ideal) * a;
  if (l == LossType::CrossEntropy || l == LossType::BinaryCrossEntropy) return estimate - ideal;
  return 0;
}

// The returned function holds rng by reference, so rng must outlive it. For a Float64 in [0, 1),
// the weights fall in [mean - stdDev/2, mean + stdDev/2).
WeightInitializer NewUniform(double stdDev, double mean, Rng& rng) {
  return [stdDev, mean, &rng] { return (rng.Float64() - 0.5) * stdDev + mean; };
}

WeightInitializer NewNormal(double stdDev, double mean, Rng& rng) {
  return [stdDev, mean, &rng] { return rng.NormFloat64() * stdDev + mean; };
}

// The maximum is subtracted before exp so large inputs cannot overflow, and the result is
// unchanged: inputs 1000 and 1001 give about 0.269 and 0.731.
std::vector<double> Softmax(std::span<const double> x) {
  std::vector<double> out(x.begin(), x.end());
  if (out.empty()) return out;
  double mx = *std::max_element(out.begin(), out.end());
  double sum = 0;
  for (double& v : out) {
    v = std::exp(v - mx);
    sum += v;
  }
  for (double& v : out) v /= sum;
  return out;
}

// Validates and completes the Config, then sizes every layer with zeroed weights; NewNeural and
// FromDump both start from this.
core::Result<Neural> Neural::Build(Config c) {
  if (c.Layout.empty()) return core::Fail("network layout is empty");
  if (c.Inputs < 0) return core::Fail("network input count is negative");
  for (int n : c.Layout)
    if (n < 0) return core::Fail("network layer size is negative");
  // An unset activation falls back to sigmoid, and an unset loss follows the mode.
  if (c.Activation == ActivationType::None) c.Activation = ActivationType::Sigmoid;
  if (c.Loss == LossType::None) {
    if (c.mode == Mode::MultiClass || c.mode == Mode::MultiLabel)
      c.Loss = LossType::CrossEntropy;
    else if (c.mode == Mode::Binary)
      c.Loss = LossType::BinaryCrossEntropy;
    else
      c.Loss = LossType::MeanSquared;
  }
  Neural n;
  std::size_t count = c.Layout.size();
  n.layers_.resize(count);
  for (std::size_t l = 0; l < count; ++l) {
    Layer& layer = n.layers_[l];
    ActivationType kind = c.Activation;
    // Only the output layer's activation depends on the mode; Default mode keeps the configured
    // activation in every layer.
    if (l + 1 == count && c.mode != Mode::Default) {
      switch (c.mode) {
        case Mode::MultiClass:
          kind = ActivationType::Softmax;
          break;
        case Mode::Regression:
          kind = ActivationType::Linear;
          break;
        case Mode::Binary:
        case Mode::MultiLabel:
          kind = ActivationType::Sigmoid;
          break;
        default:
          kind = ActivationType::None;
      }
    }
    layer.A = kind;
    // A softmax layer's neurons stay linear, and Forward applies softmax to the whole layer
    // afterwards.
    layer.neuron_kind = kind == ActivationType::Softmax ? ActivationType::Linear : kind;
    layer.size = c.Layout[l];
    layer.fan_in = l == 0 ? c.Inputs : c.Layout[l - 1];
    // A regression output layer never has a bias, even when Bias is set.
    layer.has_bias = c.Bias && !(l + 1 == count && c.mode == Mode::Regression);
    // Example: 3 inputs with a bias give rows of 4, with the bias last at index fan_in.
    layer.row = layer.fan_in + (layer.has_bias ? 1 : 0);
    layer.weights.assign(static_cast<std::size_t>(layer.size) * layer.row, 0.0);
    layer.values.assign(static_cast<std::size_t>(layer.size), 0.0);
  }
  n.config_ = std::move(c);
  return n;
}

core::Result<Neural> Neural::NewNeural(Config c, Rng& rng) {
  // Without an initialiser, weights come from NewUniform with spread 0.5 around 0.
  if (!c.Weight) c.Weight = NewUniform(0.5, 0, rng);
  auto built = Build(std::move(c));
  if (!built) return built;
  Neural& n = *built;
  // Each weight is drawn exactly once, in the order of the loops below. With a seeded rng,
  // reordering the loops would put different values on the same connections.
  auto& draw = n.config_.Weight;
  auto& layers = n.layers_;
  // Connections between consecutive layers: sender by sender, receiver by receiver.
  for (std::size_t l = 0; l + 1 < layers.size(); ++l)
    for (int i = 0; i < layers[l].size; ++i)
      for (int j = 0; j < layers[l + 1].size; ++j) layers[l + 1].W(j, i) = draw();
  // Input synapses of the first layer, neuron by neuron, input by input.
  for (int j = 0; j < layers[0].size; ++j)
    for (int k = 0; k < layers[0].fan_in; ++k) layers[0].W(j, k) = draw();
  // Bias synapses, layer by layer, at the end of each neuron's inputs.
  for (Layer& layer : layers)
    if (layer.has_bias)
      for (int j = 0; j < layer.size; ++j) layer.W(j, layer.fan_in) = draw();
  return built;
}

core::Result<void> Neural::Forward(std::span<const double> input) {
  // A wrong input length fails before any values change.
  if (static_cast<long long>(input.size()) != config_.Inputs)
    return core::Fail("Invalid input dimension - expected: " + std::to_string(config_.Inputs) +
                      " got: " + std::to_string(input.size()));
  // input is copied into input_ so that the span carried from layer to layer stays valid; each
  // layer reads the values of the layer below.
  input_.assign(input.begin(), input.end());
  std::span<const double> below = input_;
  for (Layer& layer : layers_) {
    for (int j = 0; j < layer.size; ++j) {
      const double* w = layer.weights.data() + static_cast<std::size_t>(j) * layer.row;
      double sum = 0;
      for (int k = 0; k < layer.fan_in; ++k) sum += below[k] * w[k];
      if (layer.has_bias) sum += w[layer.fan_in];
      layer.values[j] = Activate(layer.neuron_kind, sum);
    }
    // Softmax needs every neuron's sum, so it runs after the layer's loop.
    if (layer.A == ActivationType::Softmax) layer.values = Softmax(layer.values);
    below = layer.values;
  }
  return {};
}

std::vector<double> Neural::Predict(std::span<const double> input) {
  // The answer stays the network's current output (its values are unchanged
  // by a failed pass); the failure is reported.
  if (auto f = Forward(input); !f) core::Err("Predict neuralavlo - " + f.error().message);
  return layers_.back().values;
}

// Bias weights are included in the count.
std::size_t Neural::NumWeights() const {
  std::size_t n = 0;
  for (const Layer& layer : layers_) n += layer.weights.size();
  return n;
}

std::string Layer::String() const {
  std::string out = "[";
  for (int j = 0; j < size; ++j) {
    if (j) out += ' ';
    out += '[';
    for (int k = 0; k < row; ++k) {
      if (k) out += ' ';
      out += core::FormatDefault(W(j, k));
    }
    out += ']';
  }
  out += ']';
  return out;
}

std::string Neural::String() const {
  std::string out;
  for (std::size_t l = 0; l < layers_.size(); ++l) {
    if (l) out += ',';
    out += layers_[l].String();
  }
  return out;
}

Dump Neural::ToDump() const {
  Dump d;
  d.config = config_;
  // The initialiser function is cleared because it cannot be stored; the weights are split into
  // one vector per neuron.
  d.config.Weight = nullptr;
  for (const Layer& layer : layers_) {
    auto& rows = d.Weights.emplace_back();
    for (int j = 0; j < layer.size; ++j) {
      auto first = layer.weights.begin() + static_cast<std::ptrdiff_t>(j) * layer.row;
      rows.emplace_back(first, first + layer.row);
    }
  }
  return d;
}

// Enums are written as their integer values, which Unmarshal casts back. A NaN or infinite weight
// fails the whole write, since JSON cannot hold it.
core::Result<std::string> Neural::Marshal() const {
  core::JsonWriter w;
  w.BeginObject().Key("Config").BeginObject();
  w.MemberInt("Inputs", config_.Inputs).Key("Layout").BeginArray();
  for (int n : config_.Layout) w.Int(n);
  w.EndArray();
  w.MemberInt("Activation", static_cast<int>(config_.Activation));
  w.MemberInt("Mode", static_cast<int>(config_.mode));
  w.MemberInt("Loss", static_cast<int>(config_.Loss));
  w.Key("Bias").Bool(config_.Bias);
  w.EndObject().Key("Weights").BeginArray();
  for (const Layer& layer : layers_) {
    w.BeginArray();
    for (int j = 0; j < layer.size; ++j) {
      w.BeginArray();
      for (int k = 0; k < layer.row; ++k) {
        double v = layer.W(j, k);
        if (!std::isfinite(v)) return core::Fail("json: unsupported value: " + core::FormatDefault(v));
        w.Number(v);
      }
      w.EndArray();
    }
    w.EndArray();
  }
  w.EndArray().EndObject();
  return w.take();
}

core::Result<Neural> Neural::FromDump(const Dump& d) {
  Config c = d.config;
  c.Weight = nullptr;
  // Every size must be backed by stored weights before anything is allocated.
  if (c.Layout.empty() || c.Layout.back() < 1) return core::Fail("network dump has no output layer");
  // Each layer needs exactly one stored row per neuron, and each row needs fan_in or fan_in + 1
  // weights.
  if (d.Weights.size() != c.Layout.size()) return core::Fail("network dump weights do not match its layout");
  for (std::size_t l = 0; l < c.Layout.size(); ++l)
    if (c.Layout[l] < 0 || d.Weights[l].size() != static_cast<std::size_t>(c.Layout[l]))
      return core::Fail("network dump weights do not match its layout");
  if (c.Inputs < 0) return core::Fail("network dump has a negative input count");
  for (std::size_t l = 0; l < c.Layout.size(); ++l) {
    std::size_t fan_in = static_cast<std::size_t>(l == 0 ? c.Inputs : c.Layout[l - 1]);
    for (const auto& neuron : d.Weights[l])
      if (neuron.size() != fan_in && neuron.size() != fan_in + 1)
        return core::Fail("network dump weights do not match its layout");
  }
  auto built = Build(std::move(c));
  if (!built) return built;
  for (std::size_t l = 0; l < built->layers_.size(); ++l) {
    Layer& layer = built->layers_[l];
    for (int j = 0; j < layer.size; ++j) {
      const auto& src = d.Weights[l][static_cast<std::size_t>(j)];
      // Once Build has fixed the bias setting, every row must match its length exactly: with Bias
      // set and 3 inputs, a row of 3 weights is refused.
      if (src.size() != static_cast<std::size_t>(layer.row))
        return core::Fail("network dump weights do not match its layout");
      std::copy(src.begin(), src.end(), layer.weights.begin() + static_cast<std::ptrdiff_t>(j) * layer.row);
    }
  }
  return built;
}

namespace {

// A member that must be a whole number in int's range (the library's own conversion of
// an out-of-range number is undefined).
int IntMember(const nlohmann::json& v, const char* name) {
  // Unsigned, signed and float JSON numbers are checked separately; a float must be whole, so 3.0
  // is accepted and 3.5 is not.
  if (v.is_number_unsigned()) {
    if (v.get<unsigned long long>() <= static_cast<unsigned long long>(std::numeric_limits<int>::max()))
      return static_cast<int>(v.get<unsigned long long>());
  } else if (v.is_number_integer()) {
    const long long n = v.get<long long>();
    if (n >= std::numeric_limits<int>::min() && n <= std::numeric_limits<int>::max()) return static_cast<int>(n);
  } else if (v.is_number_float()) {
    const double x = v.get<double>();
    if (x >= std::numeric_limits<int>::min() && x <= std::numeric_limits<int>::max() && x == std::trunc(x))
      return static_cast<int>(x);
  }
  throw std::runtime_error(std::string(name) + " is not a whole number in range");
}

}  // namespace

core::Result<Neural> Neural::Unmarshal(std::string_view json) {
  try {
    // Missing members make at() throw and wrong types make get throw; every exception becomes a
    // failed Result below.
    auto j = nlohmann::json::parse(json);
    const auto& cfg = j.at("Config");
    Dump d;
    d.config.Inputs = IntMember(cfg.at("Inputs"), "Inputs");
    const auto& layout = cfg.at("Layout");
    if (!layout.is_array()) throw std::runtime_error("Layout is not an array");
    for (const auto& n : layout) d.config.Layout.push_back(IntMember(n, "Layout"));
    d.config.Activation = static_cast<ActivationType>(IntMember(cfg.at("Activation"), "Activation"));
    d.config.mode = static_cast<Mode>(IntMember(cfg.at("Mode"), "Mode"));
    d.config.Loss = static_cast<LossType>(IntMember(cfg.at("Loss"), "Loss"));
    d.config.Bias = cfg.at("Bias").get<bool>();
    d.Weights = j.at("Weights").get<std::vector<std::vector<std::vector<double>>>>();
    // Sizes are checked against the weights actually present, so a dump
    // claiming huge layers cannot make us allocate for them.
    if (d.config.Inputs < 0) return core::Fail("network dump has a negative input count");
    return FromDump(d);
  } catch (const std::exception& e) {
    return core::Fail(std::string("network dump cannot be read: ") + e.what());
  }
}

}  // namespace engines::deep
