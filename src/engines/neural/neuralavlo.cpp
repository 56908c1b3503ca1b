/*
 * Implements the neural kind of the model search, split into three jobs. Run checks its input and
 * builds a NeuralSearch, then hands it to SearchCandidates. NeuralSearch holds everything that
 * search works with: the remembered settings and stored network, drawn settings lists, training
 * and scoring of candidates, and writing the winner with its parameter file. ParseParams and
 * storeparams read and write the same two-line parameter text, and readModel and writeProgram do
 * the same for the sealed JSON network. PredictHyper and PredictHyperBatch open the stored network
 * once per path through OpenCached, scale the inputs, print the console lines and run forward
 * passes.
 */
#include "engines/neural/neuralavlo.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>

#include "core/atomic_file.hpp"
#include "core/console.hpp"
#include "core/numparse.hpp"
#include "core/reuse.hpp"
#include "core/text.hpp"
#include "store/model_folder.hpp"
#include "store/sealed_model.hpp"
#include "core/numfmt.hpp"
#include "engines/candidate_search.hpp"
#include "engines/engine_files.hpp"

namespace engines::neuralavlo {

namespace {

using engines::kNoModel;
// Length of each drawn settings list; Draw picks a position past the first entry of these lists.
constexpr int kCandidates = 150;
// Epochs per candidate's training run, each one ending early when the stop token asks.
constexpr int kEpochs = 100;
// Verbosity handed to the OnlineTrainer of every candidate.
constexpr int kVerbosity = 50;

using core::Split;
using core::Trim;

// Builds the text of the parameter file's second line, four decimals per real value and the width
// as an integer. For example, 0.5, 0.1, 0.001, 0.01, 0.02 and 5 give
// "0.5000,0.1000,0.0010,0.0100,0.0200,5".
std::string SettingsText(double lr, double momentum, double decay, double w1, double w2, int width) {
  return core::FormatFixed(lr, 4) + "," + core::FormatFixed(momentum, 4) + "," + core::FormatFixed(decay, 4) + "," +
         core::FormatFixed(w1, 4) + "," + core::FormatFixed(w2, 4) + "," + std::to_string(width);
}

// Candidate list position `pos` (1-based past the unused first entry), clamped
// to the list for short lists.
template <class T>
T At(const std::vector<T>& list, long long pos) {
  // An empty list yields a value-initialised T, so 0 for the numeric lists used here.
  if (list.empty()) return T{};
  // For a list of three entries, position 5 is clamped to index 2, the last entry.
  if (pos >= static_cast<long long>(list.size())) pos = static_cast<long long>(list.size()) - 1;
  return list[static_cast<std::size_t>(pos)];
}

// Pairs the activation and network mode that KindOf chooses for a numeric mode.
struct Kind {
  deep::ActivationType activation;
  deep::Mode mode;
};

// The mode of the model search's networks.
constexpr int kRegression = 4;

// Modes 1 to 4 all use sigmoid and differ only in network mode. Any other number gives
// None/Default, which NewNeural turns into sigmoid and mean squared loss. Run always passes
// kRegression, so its networks are sigmoid regression networks.
Kind KindOf(int mode) {
  switch (mode) {
    case 1:
      return {deep::ActivationType::Sigmoid, deep::Mode::Binary};
    case 2:
      return {deep::ActivationType::Sigmoid, deep::Mode::MultiClass};
    case 3:
      return {deep::ActivationType::Sigmoid, deep::Mode::MultiLabel};
    case 4:
      return {deep::ActivationType::Sigmoid, deep::Mode::Regression};
    default:
      return {deep::ActivationType::None, deep::Mode::Default};
  }
}

// Logs the reason once, then returns it with an "Error: " prefix as the run's failure.
std::unexpected<engines::EngineFailure> Failed(const std::string& reason) {
  core::Err("Run neuralavlo - " + reason);
  return engines::RunFailed("Error: Run neuralavlo - " + reason);
}

// A fit that went non-finite counts as no usable model.
double UsableScore(double score) { return std::isnan(score) ? kNoModel : score; }

}  // namespace

// Walks only as many examples as both test and ytest hold. Each row's first output, or 0 when the
// output is empty, is rounded to three decimals before scoring.
data::algoutils::Accuracy Predict(const deep::training::Examples& test, deep::Neural& n, const std::vector<double>& ytest,
                            double searchtuner) {
  std::vector<double> preds;
  preds.reserve(ytest.size());
  for (std::size_t i = 0; i < ytest.size() && i < test.size(); ++i) {
    std::vector<double> out = n.Predict(test[i].Input);
    preds.push_back(data::algoutils::ToFixed(out.empty() ? 0.0 : out[0], 3));
  }
  data::algoutils::Accuracy acc = data::algoutils::Forecastaccuracy(ytest, preds, searchtuner);
  // Counts value changes between neighbours. For predictions 1.000, 1.000, 1.002 there is one
  // change, so the accuracy becomes the no-model value.
  int changes = 0;
  for (std::size_t i = 0; i + 1 < preds.size(); ++i)
    if (preds[i] != preds[i + 1]) ++changes;
  if (changes < 2) acc.accuracy = kNoModel;
  return acc;
}

// Reads the score from the second comma part of the first line and the six settings from the last
// line.
std::optional<Remembered> ParseParams(std::string_view text) {
  auto nl = text.find('\n');
  std::string first(Trim(text.substr(0, nl)));
  auto head = Split(first, ',');
  // A first line without a comma cannot carry a score.
  if (head.size() < 2) return std::nullopt;
  auto score = core::ParseDouble(Trim(head[1]));
  if (!score || !std::isfinite(*score)) return std::nullopt;
  // The last line of the file (a final line end closes it, it does not open a new one).
  std::string_view body = text;
  while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) body.remove_suffix(1);
  // A file of one line makes the first line also the last. "mape,0.123" yields only one number
  // there, so the file is rejected.
  auto last_nl = body.rfind('\n');
  std::string_view last = last_nl == std::string_view::npos ? body : body.substr(last_nl + 1);
  Remembered r;
  r.score = *score;
  // Parts that do not parse as numbers are skipped rather than failing the whole line.
  for (std::string_view part : Split(last, ',')) {
    auto v = core::ParseDouble(Trim(part));
    if (v) r.settings.push_back(*v);
  }
  // Fewer than six numbers fails; any numbers past the sixth are dropped.
  if (r.settings.size() < 6) return std::nullopt;
  r.settings.resize(6);
  for (double v : r.settings)
    if (!std::isfinite(v)) return std::nullopt;
  // Width, the sixth value, must not be negative, because it becomes the hidden layer size.
  if (r.settings[5] < 0) return std::nullopt;
  return r;
}

// A missing file returns nothing without a message; a present but unusable file also returns
// nothing, after a warning.
std::optional<Remembered> readparams(const std::string& pkey, const std::string& folder) {
  const std::string path = store::ParamPath(folder, pkey);
  auto text = core::ReadFile(path);
  if (!text) return std::nullopt;
  auto r = ParseParams(*text);
  if (!r) core::Warn("readparams neuralavlo - parameter file " + path + " cannot be used; training as for the first time");
  return r;
}

// Writes "mape,<score to three decimals>", a line end, then the settings with no final line end.
// ParseParams reads this layout back.
core::Result<void> storeparams(const std::string& settings, const std::string& pkey, const std::string& folder,
                               double score) {
  core::Info("storeparams ");
  return core::WriteFileAtomic(store::ParamPath(folder, pkey), "mape," + core::FormatFixed(score, 3) + "\n" + settings, 0666);
}

// Marshals the network to JSON and seals it at modelpath. A sealing error is logged and then
// replaced by a generic encrypting error.
core::Result<void> writeProgram(const deep::Neural& n, const std::string& modelpath, const std::string& /*pkey*/) {
  auto json = n.Marshal();
  core::Info("writeProgram neuralavlo");
  if (!json) {
    core::Err("writeProgram neuralavlo - " + json.error().message);
    return std::unexpected(json.error());
  }
  core::Result<void> written = store::SealModel(modelpath, *json);
  if (!written) {
    core::Err("writeProgram neuralavlo - " + written.error().message);
    return core::Fail("Error: encrypting - nn");
  }
  return {};
}

// Both the decode callback and the read error callback log through say. A JSON decode failure is
// passed back unchanged.
core::Result<deep::Neural> readModel(const std::string& modelpath) {
  auto say = [](const core::Error& e) { core::Err("readModel neuralavlo - " + e.message); };
  return store::ReadSealed(
      modelpath,
      [&](std::string plain) {
        auto n = deep::Neural::Unmarshal(plain);
        if (!n) say(n.error());
        return n;
      },
      say);
}

namespace {

// One candidate's settings.
struct Setting {
  // One candidate's learning rate, momentum, decay, w1, w2 and hidden width. Only the rate,
  // momentum, decay and width reach Fit's network and solver.
  double lr = 0, momentum = 0, decay = 0, w1 = 0, w2 = 0;
  long long width = 0;
  std::string Text() const { return SettingsText(lr, momentum, decay, w1, w2, static_cast<int>(width)); }
};

// The neural kind's part of the candidate search: settings lists, training and
// the texts.
class NeuralSearch {
 public:
  using Model = deep::Neural;
  using Setting = neuralavlo::Setting;
  using Trial = engines::Trial<Model, Setting>;
  static constexpr bool kLaterWinsTies = false;

  // Each training row becomes an example with a one-value target. Test rows past the end of ytest
  // get target 0. ytest_ is kept by reference, so ytest must outlive this object; Run's input
  // does.
  NeuralSearch(const Rows& xall, const std::vector<double>& yall, const Rows& xtest, const std::vector<double>& ytest,
               int inputs, int mode, double searchtuner, std::string pkey, std::string folder, core::StopToken stop)
      : inputs_(inputs), kind_(KindOf(mode)), ytest_(ytest), searchtuner_(searchtuner), pkey_(std::move(pkey)),
        folder_(std::move(folder)), modelpath_(store::ModelPath(pkey_, 0, folder_)), stop_(std::move(stop)) {
    examples_.reserve(xall.size());
    for (std::size_t k = 0; k < xall.size(); ++k) examples_.push_back({xall[k], {yall[k]}});
    test_.reserve(xtest.size());
    for (std::size_t j = 0; j < xtest.size(); ++j) test_.push_back({xtest[j], {j < ytest.size() ? ytest[j] : 0.0}});
  }

  // The width comes back through a cast that truncates, so 5.9 would become 5. storeparams writes
  // it as an integer.
  std::optional<engines::Remembered<Setting>> ReadParams() {
    auto r = readparams(pkey_, folder_);
    if (!r) return std::nullopt;
    const auto& s = r->settings;
    return engines::Remembered<Setting>{{s[0], s[1], s[2], s[3], s[4], static_cast<long long>(s[5])}, r->score};
  }
  core::Result<Model> ReadModel() { return readModel(modelpath_); }
  // A stored network built for a different input count cannot be scored against these rows, so
  // nothing is returned.
  std::optional<engines::Scored> Score(const Model& stored) {
    if (stored.config().Inputs != inputs_) return std::nullopt;
    Model copy = stored;  // forward passes change neuron values
    return Scoring(copy).first;
  }
  // Each real-valued list is drawn by DrawAround around the remembered value, or around 0 when
  // there is none, within the bounds given. Widths come from RandInts between 0.8h and 1.2h,
  // truncated. For h = 7 that is 5 and 8. With no remembered width the bounds are 2 and 8.
  void PrepareDraws(const Setting* r, core::Rng& rng) {
    auto list = [&](double v, double lo, double hi) {
      return enginefiles::DrawAround(r ? v : 0.0, 0.2, 0.2, lo, hi, kCandidates, rng);
    };
    rates_ = list(r ? r->lr : 0, 0.1, 5.959);
    momenta_ = list(r ? r->momentum : 0, 0.0025, 0.91759);
    decays_ = list(r ? r->decay : 0, 0.0001, 0.01);
    w1s_ = list(r ? r->w1 : 0, 0.001, 0.031);
    w2s_ = list(r ? r->w2 : 0, 0, 0.041);
    const double h = r ? static_cast<double>(r->width) : 0.0;
    widths_ = h > 0 ? data::algoutils::RandInts(static_cast<long long>(h - 0.2 * h), static_cast<long long>(0.2 * h + h), rng)
                    : data::algoutils::RandInts(2, 8, rng);
  }
  // One position g serves all five real-valued lists, so the rate, momentum, decay, w1 and w2 come
  // from the same draw index. The width position is drawn on its own. With one width or fewer, w
  // is 0, and At clamps position 1 back to index 0.
  Setting Draw(int, core::Rng& rng) {
    const long long g = rng.Intn(kCandidates - 1);
    const long long w = widths_.size() > 1 ? rng.Intn(static_cast<long long>(widths_.size()) - 1) : 0;
    return {At(rates_, g + 1), At(momenta_, g + 1), At(decays_, g + 1), At(w1s_, g + 1), At(w2s_, g + 1),
            At(widths_, w + 1)};
  }
  // Builds layout {inputs, width, 1} with bias synapses and weights drawn from a normal with
  // standard deviation 1 and mean 0. Training uses a 75/25 split of the training examples. A
  // negative width is raised to 0 first.
  core::Result<Trial> Fit(Setting s, int k, core::Rng& rng) {
    if (s.width < 0) s.width = 0;
    deep::Config cfg;
    cfg.Inputs = inputs_;
    cfg.Layout = {inputs_, static_cast<int>(s.width), 1};
    cfg.Activation = kind_.activation;
    cfg.mode = kind_.mode;
    cfg.Weight = deep::NewNormal(1, 0, rng);
    cfg.Bias = true;
    auto net = deep::Neural::NewNeural(std::move(cfg), rng);
    if (!net) return std::unexpected(net.error());

    deep::training::SGD solver;
    // A drawn rate of exactly 0 falls back to 0.01.
    solver.lr = s.lr == 0 ? 0.01 : s.lr;
    solver.decay = s.decay;
    solver.momentum = s.momentum;
    solver.nesterov = true;
    deep::training::OnlineTrainer trainer(std::move(solver), kVerbosity);
    auto [train, validation] = deep::training::Split(examples_, 0.75, rng);
    trainer.Train(*net, train, validation, kEpochs, rng, stop_);

    // Scores the trained network on the test rows and logs the accuracy parts with the combined
    // score.
    const auto [sc, acc] = Scoring(*net);
    core::Info("Run neuralavlo - MODEL " + std::to_string(k) + " - MAPE: " + core::FormatFixed(acc.accuracy, 3) +
               ", mapemean=" + core::FormatFixed(acc.mapemean, 3) + ", mapestd=" + core::FormatFixed(acc.mapestd, 3) +
               ", mapeavg=" + core::FormatFixed(sc.score, 3) + "\n\n");
    return Trial{std::move(*net), s, sc};
  }
  void SayBest(const Trial&) {}
  // Dereferences stored for every verdict except First, so a stored trial must be passed for
  // Better and for the other verdicts.
  void Say(engines::Verdict v, const Trial& best, const Trial* stored) {
    using enum engines::Verdict;
    const double B = best.scored.score;
    if (v == First)
      core::Info("Run neuralavlo First Run Updating Mape and Program with Mape=" + core::FormatFixed(B, 3) +
                 " for next run");
    else if (v == Better)
      core::Info("Run neuralavlo Found Better Values - Updating Mape and Storing program with New Mape=" +
                 core::FormatFixed(B, 3) + " (Old Mape=" + core::FormatFixed(stored->scored.score, 3) +
                 ") for next run");
    else
      core::Info("Run neuralavlo Not updating Mape and Program - older values are better for next run: Old Mape=" +
                 core::FormatFixed(stored->scored.score, 3) + " (New Mape=" + core::FormatFixed(B, 3) + ")");
  }
  // A model is worth storing only when its own predictions scored: constant
  // or non-finite predictions leave the point accuracy at the no-model value.
  bool Storable(const Trial& t) {
    // A NaN score has already become the no-model value in Scoring; isfinite also rejects an
    // infinite score.
    return t.scored.score > kNoModel && t.scored.point > kNoModel && std::isfinite(t.scored.score);
  }
  // Sets write_failed so Run passes the search's error on without a second "Run neuralavlo" log
  // and prefix.
  core::Result<void> WriteModel(const Trial& t) {
    if (auto w = writeProgram(*t.model, modelpath_, pkey_); !w) {
      core::Err("Run neuralavlo - " + w.error().message);
      write_failed = true;
      return core::Fail("Error: Cannot write algorithm - nn");
    }
    return {};
  }
  std::string Text(const Trial& t) { return t.model->String(); }
  // A failed parameter write is logged only; the model already written stays, and the search goes
  // on.
  void WriteParams(const Trial& t) {
    if (auto s = storeparams(t.setting.Text(), pkey_, folder_, t.scored.score); !s)
      core::Err("Run neuralavlo - cannot write the parameter file: " + s.error().message);
  }

  bool write_failed = false;

 private:
  // The score is the mean of accuracy, mapemean and mapestd. For 0.12, 0.10 and 0.08 that gives
  // 0.10. A no-model accuracy drags the mean far below any real score.
  std::pair<engines::Scored, data::algoutils::Accuracy> Scoring(Model& net) {
    const data::algoutils::Accuracy acc = Predict(test_, net, ytest_, searchtuner_);
    const double score = UsableScore((acc.accuracy + acc.mapemean + acc.mapestd) / 3);
    return {engines::Scored{score, acc.accuracy, acc.mapemean, acc.mapestd, acc.r2}, acc};
  }

  int inputs_;
  Kind kind_;
  // Borrowed from the constructor's ytest argument, not copied.
  const std::vector<double>& ytest_;
  double searchtuner_;
  std::string pkey_, folder_, modelpath_;
  deep::training::Examples examples_, test_;
  std::vector<double> rates_, momenta_, decays_, w1s_, w2s_;
  std::vector<long long> widths_;
  core::StopToken stop_;  // asked between epochs
};

}  // namespace

// Rejects empty training rows and targets that do not cover the rows. It also rejects test targets
// beyond the test rows and fewer than one model run. The input count is taken from the first
// training row.
engines::EngineOutcome Run(const engines::EngineInput& in) {
  // The network learns from the scaled training rows, like every other kind:
  // it is scored on scaled test rows and later asked with scaled inputs.
  core::Info("Run neuralavlo");
  core::Info("Run neuralavlo AVLO Performing Deep Neural Net Analysis");
  const std::string pkey = store::ModelKey(in.filename, kSuffix);

  if (in.XTrain.empty()) return Failed("no training rows");
  if (in.YTrain.size() < in.XTrain.size()) return Failed("fewer targets than training rows");
  if (in.XTest.size() < in.YTest.size()) return Failed("fewer test rows than test targets");
  if (in.modelruns < 1) return Failed("modelruns must be at least 1");
  const std::string& folder = in.modelsfolder;
  // A folder that cannot be created is only logged; the run still tries, and any later writes
  // there fail on their own.
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
    core::Err("Run neuralavlo - Message: Cannot create directory: " + folder + ", resulting error: mkdir " + folder +
              ": " + std::strerror(errno));

  NeuralSearch kind(in.XTrain, in.YTrain, in.XTest, in.YTest, static_cast<int>(in.XTrain[0].size()), kRegression,
                    in.searchtuner, pkey, folder, in.stop);
  auto searched = engines::SearchCandidates(kind, in.modelruns, in.rng, in.recorder, in.stop);
  if (!searched) {
    // When WriteModel already logged its failure, the message is returned as it is; other search
    // failures go through Failed.
    if (!kind.write_failed) return Failed(searched.error().message);
    return engines::RunFailed(searched.error().message);
  }
  // The reported params are the winning network's weight text.
  const auto& result = searched->result();
  return engines::ResultOf(pkey, result.scored, result.model->String());
}

namespace {
// An opened network with its model line, formatted once per file.
struct Opened {
  deep::Neural net;
  std::string model_line;  // "NN MODEL= <weights>\n"
};

// Formats the model line once per opened file. With summarised lists and more weights than the
// summary limit, all layers' weights print as one flat list; otherwise the layers print in their
// own form.
core::Result<Opened> ReadOpened(const std::string& path) {
  auto n = readModel(path);
  if (!n) return std::unexpected(n.error());
  // With summarised console lists the weights print as one list.
  std::vector<double> weights;
  if (core::SummaryLists())
    for (const auto& layer : n->layers()) weights.insert(weights.end(), layer.weights.begin(), layer.weights.end());
  std::string line = "NN MODEL= " +
                     (weights.size() > core::kSummaryLimit ? core::ConsoleList(weights) : n->String()) + "\n";
  return Opened{std::move(*n), std::move(line)};
}

// What a thread making a batch's console blocks keeps: the texts of the numbers
// it has met (the optimizer's draws repeat values) and its scratch. Kept from one
// batch to the next, with the batch's copy of its rows, so their megabytes are
// not faulted in again every time.
struct BlockScratch {
  core::DefaultTexts texts;
  std::string list;
  std::vector<std::size_t> ends;
};
}  // namespace

// Scales a copy of the row, runs a fresh copy of the cached network, and prints the inputs twice
// and the model line before predicting.
core::Result<double> PredictHyper(const engines::PredictArgs& a) {
  auto stored = store::OpenCached<&ReadOpened>(a.ModelPath());
  if (!stored) {
    core::Err("PredictHyper neuralavlo - " + stored.error().message);
    return std::unexpected(stored.error());
  }
  std::vector<double> inputs(a.row.begin(), a.row.end());
  enginefiles::ScaleInputs(inputs, a.minmax, a.transformtype, a.fromhyper);
  deep::Neural n = (*stored)->net;  // a fresh copy: forward passes change neuron values
  const std::string text = core::ConsoleList(inputs);
  core::ConsoleRaw("NN XTEST= " + text + "\n");
  core::ConsoleRaw("NN dataset= {" + text + " []}\n");
  core::ConsoleRaw((*stored)->model_line);
  std::vector<double> out = n.Predict(inputs);
  if (out.empty()) return core::Fail("Error: PredictHyper neuralavlo - the network has no output");
  return out[0];
}

// Takes rows as one flat array of cols values per row and writes one prediction per row to out.
core::Result<void> PredictHyperBatch(const engines::PredictArgs& a, std::span<const double> rows, std::size_t cols,
                                     std::vector<double>& out) {
  out.clear();
  // Zero columns, or a last row that is incomplete, fails with out left empty.
  if (cols == 0 || rows.size() % cols != 0) return core::Fail("incomplete input rows");
  auto stored = store::OpenCached<&ReadOpened>(a.ModelPath());
  if (!stored) {
    core::Err("PredictHyper neuralavlo - " + stored.error().message);
    return std::unexpected(stored.error());
  }
  const Opened& opened = **stored;
  // Borrows a kept buffer so its memory is reused from one batch to the next.
  const auto kept_rows = core::Kept<std::vector<double>, 1>().Take();
  std::vector<double>& in = *kept_rows;
  in.assign(rows.begin(), rows.end());
  // Rows the network cannot take (its failed passes print lines of their own)
  // go one by one.
  if (static_cast<long long>(cols) != opened.net.config().Inputs || opened.net.layers().empty() ||
      opened.net.layers().back().size <= 0 ||
      !enginefiles::ScaleRows(in, cols, a.minmax, a.transformtype, a.fromhyper))
    return enginefiles::PredictRows(&PredictHyper, a, rows, cols, out);
  // Every pass sets every neuron from its input, so one copy serves all rows.
  deep::Neural n = opened.net;
  // For 12 values with cols 3 this gives 4 rows.
  const std::size_t nrows = rows.size() / cols;
  out.resize(nrows);
  // Each row prints its inputs twice and the model line, as one prediction does;
  // the rows of a block are written together, the model line not copied. The
  // lines are made and written beside the predictions, which print nothing.
  constexpr std::size_t kBlock = core::kConsolePartsPerWrite / 2;
  // Each thread that makes blocks has its own scratch.
  const std::array<core::Reuse<BlockScratch>::Lease, core::kConsoleWorkers> scratch = {
      core::Kept<BlockScratch, core::kConsoleWorkers>().Take(), core::Kept<BlockScratch, core::kConsoleWorkers>().Take()};
  // Each batch starts its scratch's number texts empty.
  for (const auto& s : scratch) s->texts.Clear();
  // Block k covers rows k*kBlock up to the lesser of nrows and the next block start. With kBlock
  // 100 and 250 rows, block 2 holds rows 200 to 249. Row ends are recorded first and the views
  // built after the loop. Appending to text can move its buffer, so views taken earlier could
  // point into freed memory.
  auto make = [&](std::size_t k, std::size_t worker, std::string& text, std::vector<std::string_view>& parts) {
    const std::size_t first = k * kBlock, last = std::min(nrows, first + kBlock);
    BlockScratch& s = *scratch[worker];
    s.ends.clear();
    for (std::size_t r = first; r < last; ++r) {
      if (r + 1 < last)
        for (std::size_t c = 0; c < cols; ++c) s.texts.Prefetch(in[(r + 1) * cols + c]);
      s.list.clear();
      core::AppendConsoleList(s.list, std::span<const double>(in.data() + r * cols, cols), s.texts);
      text += "NN XTEST= ";
      text += s.list;
      text += "\nNN dataset= {";
      text += s.list;
      text += " []}\n";
      s.ends.push_back(text.size());
    }
    std::size_t begin = 0;
    for (std::size_t end : s.ends) {
      parts.emplace_back(text.data() + begin, end - begin);
      parts.emplace_back(opened.model_line);
      begin = end;
    }
  };
  // The rows fit the network (checked above), so every pass succeeds; its output
  // is read in place, without a copy per row.
  const std::vector<double>& output = n.layers().back().values;
  // The pass result is discarded because the input count was checked above. Each prediction is
  // read from the output layer's first value.
  auto predict = [&] {
    for (std::size_t r = 0; r < nrows; ++r) {
      (void)n.Forward(std::span<const double>(in.data() + r * cols, cols));
      out[r] = output.front();
    }
  };
  // The block count rounds up: 250 rows in blocks of 100 make 3 blocks.
  core::ConsoleBlocks((nrows + kBlock - 1) / kBlock, make, predict);
  return {};
}


}  // namespace engines::neuralavlo
