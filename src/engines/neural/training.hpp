#pragma once
// Training of deep::Neural: examples, the random split, SGD with momentum,
// decay and the look-ahead variant, the online back-propagation trainer and
// its progress table.
#include <chrono>
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/stop_token.hpp"
#include "engines/neural/network.hpp"
#include "engines/neural/random.hpp"

namespace engines::deep::training {

struct Example {
  std::vector<double> Input;
  std::vector<double> Response;
};
using Examples = std::vector<Example>;

// For i = 0..n-1: swap element i with a uniform j in [0, i].
void Shuffle(Examples& examples, Rng& rng);
// Each example in order goes to the first part when p > u (fresh uniform u).
std::pair<Examples, Examples> Split(const Examples& examples, double p, Rng& rng);

struct SGD {
  double lr = 0;
  double decay = 0;
  double momentum = 0;
  bool nesterov = false;
  std::vector<double> moments;  // one per trainable synapse

  void Init(std::size_t synapses) { moments.assign(synapses, 0.0); }
  // The step to add to the weight at position idx.
  double Update(double value, double gradient, int iteration, std::size_t idx);
  // The same step in two parts, for a whole network at one iteration: the
  // decayed rate once, then each weight's step with it.
  double Rate(int iteration) const { return lr / (1 + decay * static_cast<double>(iteration)); }
  double Step(double rate, double gradient, std::size_t idx) {
    double m = momentum * moments[idx] - rate * gradient;
    if (nesterov) m = momentum * m - rate * gradient;
    moments[idx] = m;
    return m;
  }
};

// Go-style short duration text: "1.52s", "250ms", "1m3.5s".
std::string DurationText(std::chrono::nanoseconds d);

// Cells are tab-terminated; on Flush every buffered cell is padded with spaces
// to its column's width: the widest cell of the column plus the padding, never
// below the minimum width. Text after a line's last tab is not aligned.
class TabTable {
 public:
  using Sink = std::function<void(std::string_view)>;
  TabTable(int min_width, int padding, Sink sink) : min_width_(min_width), padding_(padding), sink_(std::move(sink)) {}
  void Write(std::string_view text) { buffer_ += text; }
  void Flush();

 private:
  int min_width_;
  int padding_;
  Sink sink_;
  std::string buffer_;
};

// Progress table on standard output (or the given sink).
class StatsPrinter {
 public:
  explicit StatsPrinter(TabTable::Sink sink = {});
  void Init(const Neural& n);
  void PrintProgress(Neural& n, const Examples& validation, std::chrono::nanoseconds elapsed, int iteration);
  void Flush() { table_.Flush(); }

 private:
  TabTable table_;
};

// Error signals of every neuron for one example after a forward pass:
// deltas[l][j] for neuron j of layer l.
void ComputeDeltas(const Neural& n, std::span<const double> ideal, std::vector<std::vector<double>>& deltas);
// Loss gradient of every weight (delta x synapse input), in update order.
void Gradients(const Neural& n, const std::vector<std::vector<double>>& deltas, std::vector<double>& out);

class OnlineTrainer {
 public:
  OnlineTrainer(SGD solver, int verbosity, TabTable::Sink sink = {})
      : solver_(std::move(solver)), printer_(std::move(sink)), verbosity_(verbosity) {}
  // Trains for `iterations` epochs, fewer when stop is raised (asked before each
  // epoch); the training examples are shuffled in place.
  void Train(Neural& n, Examples& train, const Examples& validation, int iterations, Rng& rng,
             const core::StopToken& stop = {});
  const SGD& solver() const { return solver_; }

 private:
  void Update(Neural& n, int iteration);
  SGD solver_;
  StatsPrinter printer_;
  int verbosity_;
  std::vector<std::vector<double>> deltas_;
};

}  // namespace engines::deep::training
