/*
 * Online back-propagation training for a deep::Neural network, with its helpers: an in-place
 * shuffle, a random split, the SGD momentum step, Go-style duration text and a tab-aligned
 * progress table. OnlineTrainer::Train drives the loop. Each epoch it shuffles the examples and
 * runs Forward on each one that fits, then fills deltas_ with ComputeDeltas and lets Update move
 * every weight and its moment in place. Update reads solver_.moments in weight order, so Init must
 * first size them to the network's weight count. StatsPrinter buffers rows in a TabTable and hands
 * the aligned text to a sink.
 */
#include "engines/neural/training.hpp"

#include <algorithm>
#include <cstdio>

#include "core/console.hpp"
#include "core/numfmt.hpp"

namespace engines::deep::training {

// A forward Fisher-Yates pass: each element is swapped with one at or before it, so every ordering
// is equally likely. An empty list is left alone, and the first swap is always with itself.
void Shuffle(Examples& examples, Rng& rng) {
  for (std::size_t i = 0; i < examples.size(); ++i) {
    auto j = static_cast<std::size_t>(rng.Intn(static_cast<long long>(i) + 1));
    std::swap(examples[i], examples[j]);
  }
}

// Each example costs exactly one Float64 draw and keeps its relative order within its part. With p
// = 0.8 about four in five land in first, and p <= 0 sends every example to second.
std::pair<Examples, Examples> Split(const Examples& examples, double p, Rng& rng) {
  std::pair<Examples, Examples> parts;
  for (const Example& e : examples) {
    if (p > rng.Float64())
      parts.first.push_back(e);
    else
      parts.second.push_back(e);
  }
  return parts;
}

// The current weight is not needed, since the step depends only on the gradient, the decayed rate
// and the stored moment. For lr 0.1, decay 0.01 and iteration 100, Rate gives 0.1 / 2 = 0.05.
double SGD::Update(double /*value*/, double gradient, int iteration, std::size_t idx) {
  return Step(Rate(iteration), gradient, idx);
}

namespace {

// Fraction digits of v (which has `prec` of them), trailing zeros dropped.
std::string Fraction(unsigned long long v, int prec, unsigned long long& whole) {
  std::string digits;
  bool print = false;
  // Digits are peeled from the lowest one, and printing starts at the first non-zero digit.
  // Trailing zeros vanish but inner ones stay. For v = 1500 and prec 3 the result is ".5" with
  // whole = 1; for v = 2000 it is empty with whole = 2.
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  whole = v;
  return print ? "." + digits : "";
}

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx), so a two-byte unit character
// takes one column when cells are padded.
std::size_t TextWidth(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

}  // namespace

std::string DurationText(std::chrono::nanoseconds d) {
  long long ns = d.count();
  bool negative = ns < 0;
  // Negating through unsigned keeps the most negative count from overflowing; the sign is put back
  // at the end.
  unsigned long long u = negative ? 0ULL - static_cast<unsigned long long>(ns) : static_cast<unsigned long long>(ns);
  std::string out;
  // Below one second a single unit is chosen by size. 999 ns stays whole, 1500 ns becomes 1 and
  // ".5" before the microsecond unit, and 250000000 ns becomes "250ms".
  if (u < 1000000000ULL) {
    if (u == 0) return "0s";
    unsigned long long whole = u;
    std::string frac;
    std::string unit;
    if (u < 1000ULL) {
      unit = "ns";
    } else if (u < 1000000ULL) {
      frac = Fraction(u, 3, whole);
      unit = "\xC2\xB5s";
    } else {
      frac = Fraction(u, 6, whole);
      unit = "ms";
    }
    out = std::to_string(whole) + frac + unit;
  } else {
    // From one second up the text is built from the right: seconds with up to nine fraction
    // digits, then minutes, then hours. 63500000000 ns gives "3.5s" and then "1m3.5s". 3600 s
    // gives "1h0m0s", because a zero minutes part is kept once hours follow.
    unsigned long long whole = 0;
    std::string frac = Fraction(u, 9, whole);
    out = std::to_string(whole % 60) + frac + "s";
    whole /= 60;
    if (whole > 0) {
      out = std::to_string(whole % 60) + "m" + out;
      whole /= 60;
      if (whole > 0) out = std::to_string(whole) + "h" + out;
    }
  }
  return negative ? "-" + out : out;
}

// The buffer is split into lines, and each line is split at its tabs. The piece after a line's
// last tab is its final cell, which neither sets nor gets a width. Widths are the maximum over
// every buffered line, so rows align only with rows in the same flush. With minimum 16 and padding
// 3, "Epochs" is padded to 16 columns and a 15-wide cell to 18.
void TabTable::Flush() {
  if (buffer_.empty()) return;
  std::vector<std::vector<std::string_view>> lines;  // cells, trailing text last
  std::string_view rest = buffer_;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    // A buffer ending in a newline leaves no empty last line here; ends_with_newline puts that
    // newline back below.
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    auto& cells = lines.emplace_back();
    while (true) {
      auto tab = line.find('\t');
      if (tab == std::string_view::npos) {
        cells.push_back(line);
        break;
      }
      cells.push_back(line.substr(0, tab));
      line = line.substr(tab + 1);
    }
  }
  std::vector<std::size_t> widths;
  for (const auto& cells : lines)
    for (std::size_t c = 0; c + 1 < cells.size(); ++c) {
      std::size_t w = std::max<std::size_t>(TextWidth(cells[c]) + static_cast<std::size_t>(padding_),
                                            static_cast<std::size_t>(min_width_));
      if (c >= widths.size()) widths.resize(c + 1, 0);
      widths[c] = std::max(widths[c], w);
    }
  bool ends_with_newline = buffer_.back() == '\n';
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto& cells = lines[i];
    for (std::size_t c = 0; c + 1 < cells.size(); ++c) {
      out += cells[c];
      out.append(widths[c] - TextWidth(cells[c]), ' ');
    }
    out += cells.back();
    if (i + 1 < lines.size() || ends_with_newline) out += '\n';
  }
  // The cells are views into buffer_, so it may be cleared only after out holds its copy.
  buffer_.clear();
  sink_(out);
}

// Without a sink the table writes raw text to the console. Minimum width 16 and padding 3 keep
// columns lined up across separate flushes as long as each cell is at most 13 wide.
StatsPrinter::StatsPrinter(TabTable::Sink sink)
    : table_(16, 3, sink ? std::move(sink) : TabTable::Sink([](std::string_view s) { core::ConsoleRaw(s); })) {}

// Writes the header and a row of dashes, with four tab-ended cells for MultiClass and three
// otherwise; PrintProgress must write the same count. Nothing is flushed here, so the header is
// aligned together with the first progress row.
void StatsPrinter::Init(const Neural& n) {
  table_.Write("Epochs\tElapsed\tLoss (" + LossText(n.config().Loss) + ")\t");
  if (n.config().mode == Mode::MultiClass)
    table_.Write("Accuracy\t\n---\t---\t---\t---\t\n");
  else
    table_.Write("\n---\t---\t---\t\n");
}

// Flattens predictions and targets into two lists of equal length, width values per example,
// padding a short response with zeros. Accuracy counts the examples whose largest prediction and
// largest target share an index, and the first maximum wins ties. It divides by the validation
// size, and Train only calls this with a non-empty set.
void StatsPrinter::PrintProgress(Neural& n, const Examples& validation, std::chrono::nanoseconds elapsed,
                                 int iteration) {
  std::vector<double> estimates;
  std::vector<double> ideals;
  std::size_t width = n.layers().back().values.size();
  int correct = 0;
  for (const Example& e : validation) {
    std::vector<double> est = n.Predict(e.Input);
    for (std::size_t i = 0; i < width; ++i) {
      estimates.push_back(est[i]);
      ideals.push_back(i < e.Response.size() ? e.Response[i] : 0.0);
    }
    if (!est.empty() && !e.Response.empty()) {
      auto a = std::max_element(est.begin(), est.end()) - est.begin();
      auto b = std::max_element(e.Response.begin(), e.Response.end()) - e.Response.begin();
      if (a == b) ++correct;
    }
  }
  std::string row = std::to_string(iteration) + "\t" + DurationText(elapsed) + "\t" +
                    core::FormatFixed(LossF(n.config().Loss, estimates, ideals, width), 4) + "\t";
  if (n.config().mode == Mode::MultiClass)
    row += core::FormatFixed(static_cast<double>(correct) / static_cast<double>(validation.size()), 2) + "\t";
  row += "\n";
  table_.Write(row);
  table_.Flush();
}

// Reads the neuron values left by the last Forward, so it must follow Forward on the same example.
// Output deltas take the activation derivative at the activated value. Each lower delta is the sum
// of the deltas above weighted through W(k, j), times the neuron's own derivative.
void ComputeDeltas(const Neural& n, std::span<const double> ideal, std::vector<std::vector<double>>& deltas) {
  const auto& layers = n.layers();
  deltas.resize(layers.size());
  for (std::size_t l = 0; l < layers.size(); ++l) deltas[l].assign(layers[l].values.size(), 0.0);
  const Layer& out = layers.back();
  for (int i = 0; i < out.size; ++i) {
    double v = out.values[i];
    deltas.back()[i] = LossDf(n.config().Loss, v, ideal[i], ActivateDf(out.neuron_kind, v));
  }
  // Counts l from layers.size() - 2 down to 0 without wrapping the unsigned index; a one-layer
  // network skips this loop.
  for (std::size_t l = layers.size() - 1; l-- > 0;) {
    const Layer& layer = layers[l];
    const Layer& above = layers[l + 1];
    for (int j = 0; j < layer.size; ++j) {
      double sum = 0;
      for (int k = 0; k < above.size; ++k) sum += above.W(k, j) * deltas[l + 1][k];
      deltas[l][j] = sum * ActivateDf(layer.neuron_kind, layer.values[j]);
    }
  }
}

void Gradients(const Neural& n, const std::vector<std::vector<double>>& deltas, std::vector<double>& out) {
  out.clear();
  const auto& layers = n.layers();
  for (std::size_t l = 0; l < layers.size(); ++l) {
    const Layer& layer = layers[l];
    const std::vector<double>& below = l == 0 ? n.last_input() : layers[l - 1].values;
    for (int j = 0; j < layer.size; ++j) {
      for (int k = 0; k < layer.fan_in; ++k) out.push_back(deltas[l][j] * below[k]);
      if (layer.has_bias) out.push_back(deltas[l][j] * 1.0);
    }
  }
}

void OnlineTrainer::Update(Neural& n, int iteration) {
  auto& layers = n.layers();
  // The decayed rate is computed once per call. Train passes the epoch, so the rate falls per
  // epoch, not per example.
  const double rate = solver_.Rate(iteration);
  const double mom = solver_.momentum;
  double* moments = solver_.moments.data();
  // Each weight's step is SGD::Step written out, so the loops over a neuron's
  // inputs vectorise; the arithmetic is the same.
  auto steps = [&](double* w, double* m, const double* in, int count, double delta) {
    if (solver_.nesterov) {
      for (int k = 0; k < count; ++k) {
        const double g = delta * (in ? in[k] : 1.0);
        // With momentum 0.9, moment 0.1, rate 0.01 and g 2, v = 0.09 - 0.02 = 0.07. The look-ahead
        // line then gives 0.063 - 0.02 = 0.043.
        double v = mom * m[k] - rate * g;
        v = mom * v - rate * g;
        m[k] = v;
        w[k] += v;
      }
    } else {
      for (int k = 0; k < count; ++k) {
        const double g = delta * (in ? in[k] : 1.0);
        const double v = mom * m[k] - rate * g;
        m[k] = v;
        w[k] += v;
      }
    }
  };
  std::size_t idx = 0;
  for (std::size_t l = 0; l < layers.size(); ++l) {
    Layer& layer = layers[l];
    const double* below = l == 0 ? n.last_input().data() : layers[l - 1].values.data();
    // With row 4 and fan_in 3, the first call steps three weights against the inputs below and the
    // second steps one bias with input 1. idx advances by row, so each moment stays paired with
    // its weight.
    const int inputs = std::min(layer.fan_in, layer.row);
    for (int j = 0; j < layer.size; ++j) {
      const double delta = deltas_[l][j];
      double* w = layer.weights.data() + static_cast<std::size_t>(j) * layer.row;
      steps(w, moments + idx, below, inputs, delta);
      steps(w + inputs, moments + idx + inputs, nullptr, layer.row - inputs, delta);  // bias
      idx += static_cast<std::size_t>(layer.row);
    }
  }
}

void OnlineTrainer::Train(Neural& n, Examples& train, const Examples& validation, int iterations, Rng& rng,
                          const core::StopToken& stop) {
  auto start = std::chrono::steady_clock::now();
  deltas_.assign(n.layers().size(), {});
  printer_.Init(n);
  // Moments restart at zero on every call, so momentum never carries over from one Train to the
  // next.
  solver_.Init(n.NumWeights());
  std::size_t outputs = n.layers().back().values.size();
  for (int epoch = 1; epoch <= iterations; ++epoch) {
    if (stop.Stopped()) break;
    Shuffle(train, rng);
    for (const Example& e : train) {
      // An example that does not fit the network teaches nothing.
      if (e.Response.size() != outputs || !n.Forward(e.Input)) continue;
      ComputeDeltas(n, e.Response, deltas_);
      Update(n, epoch);
    }
    // A verbosity of 0 short-circuits before the modulo and prints no rows; verbosity 5 prints
    // after epochs 5, 10, 15 and so on.
    if (verbosity_ > 0 && epoch % verbosity_ == 0 && !validation.empty())
      printer_.PrintProgress(n, validation, std::chrono::steady_clock::now() - start, epoch);
  }
  // Writes whatever is still buffered, such as the header alone when no row was printed.
  printer_.Flush();
}

}  // namespace engines::deep::training
