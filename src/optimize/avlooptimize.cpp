#include "optimize/avlooptimize.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <numeric>
#include <optional>
#include <random>
#include <sstream>

#include <nlohmann/json.hpp>

#include "core/atomic_file.hpp"

#include "core/console.hpp"
#include "core/json_writer.hpp"
#include "core/reuse.hpp"
#include "core/numfmt.hpp"
#include "core/timefmt.hpp"
#include "data/algoutils.hpp"
#include "data/csv.hpp"
#include "core/numparse.hpp"
#include "core/text.hpp"
#include "predict/predict.hpp"
#include "store/avlodb.hpp"
#include "store/records.hpp"
#include "store/model_folder.hpp"

namespace optimize::avlooptimize {
namespace {

constexpr core::TimeForm kShort = core::TimeForm::Short;
constexpr int kFirstPassDraws = 50000;
constexpr int kRefineDraws = 20000;

double ParseDouble(std::string_view s) { return core::ParseCFiniteOr0(s); }

// The value as its three-decimal text reads back.
double Three(double v) { return ParseDouble(core::FormatFixed(v, 3)); }

// One engine prediction for a candidate row, as the optimizer scores it.
struct Predictor {
  const engines::Kind* kind = nullptr;
  std::string model;
  long long usedeploy = 0;
  std::string folder;
  double ymean = 0, ystd = 0;
  std::string minmax;  // the training min-max text: candidates are in data units

  core::Result<double> operator()(std::span<const double> row) const {
    if (!kind || !kind->predict) return -999.0;
    engines::PredictArgs a{model, row, usedeploy, folder, minmax, "", 1};
    return predict::Answer(*kind, a, ymean, ystd);
  }

  // Kinds that predict many rows in one call get every candidate at once.
  bool Batched() const { return kind && kind->predict_batch; }
  core::Result<void> Many(std::span<const double> rows, std::size_t cols, std::vector<double>& out) const {
    engines::PredictArgs a{model, {}, usedeploy, folder, minmax, "", 1};
    return predict::AnswerMany(*kind, a, rows, cols, ymean, ystd, out);
  }
};


// Candidate d of the draws: every variable's value as its three-decimal text reads back.
void RowValues(const std::vector<std::vector<double>>& cols, size_t d, std::vector<double>& values) {
  values.resize(cols.size());
  for (size_t v = 0; v < cols.size(); ++v) values[v] = core::RoundTrip(cols[v][d], 3);
}

struct Candidate {
  double value;
  size_t draw;
};

// First (ismin 1) or last of the candidates ordered by value, stable in draw
// order: the first smallest or the last largest value. Candidates are in draw
// order and their values finite.
size_t Pick(const std::vector<Candidate>& c, bool ismin) {
  size_t best = 0;
  for (size_t i = 1; i < c.size(); ++i)
    if (ismin ? c[i].value < c[best].value : c[i].value >= c[best].value) best = i;
  return best;
}

std::string FailLine(const std::string& text) { return core::Err(text, kShort); }

// Every value of the row is a finite number.
bool AllFinite(const std::vector<double>& row) {
  return std::all_of(row.begin(), row.end(), [](double v) { return std::isfinite(v); });
}

// The finite candidate rows of the draws (three-decimal values), laid one
// after the other, and the draw each came from.
void FiniteRows(const std::vector<std::vector<double>>& cols, size_t draws, std::vector<double>& flat,
                std::vector<size_t>& from) {
  std::vector<double> row;
  flat.clear();
  from.clear();
  flat.reserve(draws * cols.size());
  from.reserve(draws);
  for (size_t d = 0; d < draws; ++d) {
    RowValues(cols, d, row);
    if (!AllFinite(row)) continue;
    flat.insert(flat.end(), row.begin(), row.end());
    from.push_back(d);
  }
}

// The record's min-max text fits the variables: one "min:max" pair of finite
// numbers per variable. Otherwise the reason.
std::optional<std::string> MinmaxMismatch(const std::string& minmax, size_t nvars) {
  if (minmax.empty()) return "the algorithm's record has no Minmax text to scale the candidates with";
  const auto pairs = core::Split(minmax, ',');
  if (pairs.size() != nvars)
    return "the algorithm's Minmax text holds " + std::to_string(pairs.size()) + " min:max pairs but the data has " +
           std::to_string(nvars) + " variables";
  for (auto pair : pairs) {
    const auto parts = core::Split(pair, ':');
    auto lo = parts.size() == 2 ? core::ParseDouble(parts[0]) : std::nullopt;
    auto hi = parts.size() == 2 ? core::ParseDouble(parts[1]) : std::nullopt;
    if (!lo || !hi || !std::isfinite(*lo) || !std::isfinite(*hi))
      return "the algorithm's Minmax entry \"" + std::string(pair) + "\" is not min:max";
  }
  return std::nullopt;
}

std::string ErrorReply(const std::string& text) {
  core::JsonWriter w;
  w.BeginObject().Member("ERROR", text).EndObject();
  return w.take();
}

}  // namespace

std::string StatsJson(const StatsDoc& doc) {
  core::JsonWriter w;
  w.BeginObject().Key("Constraints").BeginArray();
  for (const auto& v : doc.vars) {
    w.BeginObject().MemberNumber("Max", v.cmax).MemberNumber("Min", v.cmin).Member("Variable", v.name).EndObject();
  }
  w.EndArray().Key("DescriptiveStats").BeginArray();
  for (const auto& v : doc.vars) {
    w.BeginObject()
        .MemberNumber("Max", v.max)
        .MemberNumber("Mean", v.mean)
        .MemberNumber("Min", v.min)
        .MemberNumber("STD", v.std)
        .Member("Variable", v.name)
        .EndObject();
  }
  w.EndArray().EndObject();
  return w.take();
}

core::Result<std::vector<std::vector<std::string>>> Readcsv(const std::string& file, const std::string& depvar) {
  auto text = core::ReadFile(file);
  if (!text) return core::Fail("open " + file + ": no such file or directory");
  auto records = data::base::ParseRecords(*text);
  if (!records) return std::unexpected(records.error());
  std::vector<std::vector<std::string>> rows = std::move(*records);
  size_t dep = 0;
  if (!rows.empty()) {
    auto it = std::find(rows[0].begin(), rows[0].end(), depvar);
    dep = it == rows[0].end() ? 0 : static_cast<size_t>(it - rows[0].begin());
  }
  for (auto& f : rows) {
    if (dep < f.size()) f.erase(f.begin() + static_cast<std::ptrdiff_t>(dep));
    if (!f.empty()) f.erase(f.begin());
  }
  return rows;
}

core::Result<StatsDoc> Getstats(const std::vector<std::vector<std::string>>& rows) {
  if (rows.empty() || rows[0].empty()) return core::Fail("no variables left after removing the label and dependent columns");
  if (rows.size() < 2) return core::Fail("the training data file has no data rows");
  StatsDoc doc;
  const size_t nvars = rows[0].size();
  std::vector<double> col(rows.size() - 1);
  for (size_t v = 0; v < nvars; ++v) {
    for (size_t r = 1; r < rows.size(); ++r) col[r - 1] = v < rows[r].size() ? ParseDouble(rows[r][v]) : 0;
    VarStats s;
    s.name = rows[0][v];
    s.min = *std::min_element(col.begin(), col.end());
    s.max = *std::max_element(col.begin(), col.end());
    s.mean = data::algoutils::Mean(col);
    s.std = data::algoutils::GetStd(col);
    core::Info("Getstats " + s.name + " min=" + core::FormatFixed(s.min, 3) + " max=" + core::FormatFixed(s.max, 3) +
                   " std=" + core::FormatFixed(s.std, 3),
               kShort);
    s.min = Three(s.min);
    s.max = Three(s.max);
    s.mean = Three(s.mean);
    s.std = Three(s.std);
    s.cmin = s.min;
    s.cmax = s.max;
    doc.vars.push_back(std::move(s));
  }
  return doc;
}

void checkconstraints(std::string_view constraints, StatsDoc& doc) {
  for (std::string_view item : core::Split(constraints, ',')) {
    const auto parts = core::Split(item, ':');
    if (parts.size() != 3) continue;
    for (auto& v : doc.vars) {
      if (v.name != parts[0]) continue;
      if (!parts[1].empty() && parts[1] != "none") v.cmin = ParseDouble(parts[1]);
      if (!parts[2].empty() && parts[2] != "none") v.cmax = ParseDouble(parts[2]);
      break;
    }
  }
}

bool Bounds(const VarStats& v, int constype, double stretch, double optimum, double& lo, double& hi) {
  const double s = stretch / 100.0;
  switch (constype) {
    case 1:
      lo = v.cmin, hi = v.cmax;
      return true;
    case 2:
      lo = v.cmin - v.std, hi = v.cmax + v.std;
      return true;
    case 3:
      lo = v.cmin - v.cmin * s, hi = v.cmax + v.cmax * s;
      return true;
    case 4:
      lo = optimum - optimum * s, hi = optimum + optimum * s;
      return true;
    default:
      return false;
  }
}

std::vector<std::vector<double>> Generatevars(StatsDoc& doc, int constype, double stretch, int draws,
                                              const std::vector<double>& optimum, core::Rng& rng) {
  std::vector<std::vector<double>> cols;
  Generatevars(doc, constype, stretch, draws, optimum, rng, cols);
  return cols;
}

void Generatevars(StatsDoc& doc, int constype, double stretch, int draws, const std::vector<double>& optimum,
                  core::Rng& rng, std::vector<std::vector<double>>& cols) {
  cols.resize(doc.vars.size());
  for (size_t i = 0; i < doc.vars.size(); ++i) {
    auto& v = doc.vars[i];
    auto& col = cols[i];
    double lo = 0, hi = 0;
    double opt = i < optimum.size() ? optimum[i] : 0;
    if (!Bounds(v, constype, stretch, opt, lo, hi)) {
      col.clear();
      continue;
    }
    // Each variable draws from a generator of its own, split off the request's.
    core::Rng gen = rng.Split();
    col.resize(static_cast<size_t>(draws));
    for (auto& x : col) x = lo + (hi - lo) * gen.Float64();
    v.cmin = Three(lo);
    v.cmax = Three(hi);
  }
}

namespace {

using Cols = std::vector<std::vector<double>>;

// The arrays of one pass (megabytes for the first pass's draws), kept from one
// request to the next so their pages are not faulted in again each time.
struct BatchScratch {
  std::vector<double> flat, values;
  std::vector<size_t> from;
};

// One pass: the prediction of every draw whose values are all finite, kept with
// its draw number when it is finite. In one batch when the kind can; a batch
// that fails part way drops the failed row and goes on row by row after it.
// With stop_at_failure a failed prediction fails the whole pass instead.
std::optional<std::vector<Candidate>> PredictDraws(const Predictor& predict, const Cols& cols, size_t draws,
                                                   bool stop_at_failure) {
  std::vector<Candidate> kept;
  if (cols.empty() || !std::all_of(cols.begin(), cols.end(), [](auto& c) { return !c.empty(); })) return kept;
  if (predict.Batched()) {
    const auto scratch = core::Kept<BatchScratch, 1>().Take();
    std::vector<double>& flat = scratch->flat;
    std::vector<double>& values = scratch->values;
    std::vector<size_t>& from = scratch->from;
    FiniteRows(cols, draws, flat, from);
    const bool all = predict.Many(flat, cols.size(), values).has_value() && values.size() == from.size();
    if (!all && stop_at_failure) return std::nullopt;
    const size_t answered = std::min(values.size(), from.size());
    kept.reserve(from.size());
    for (size_t i = 0; i < answered; ++i)
      if (std::isfinite(values[i])) kept.push_back({values[i], from[i]});
    const size_t n = cols.size();
    for (size_t i = answered + 1; !all && i < from.size(); ++i) {
      auto p = predict(std::span<const double>(flat.data() + i * n, n));
      if (p && std::isfinite(*p)) kept.push_back({*p, from[i]});
    }
    return kept;
  }
  kept.reserve(draws);
  std::vector<double> row;
  for (size_t d = 0; d < draws; ++d) {
    RowValues(cols, d, row);
    // Non-finite draws (bounds that overflow) and predictions are dropped.
    if (!AllFinite(row)) continue;
    auto p = predict(row);
    if (!p && stop_at_failure) return std::nullopt;
    if (p && std::isfinite(*p)) kept.push_back({*p, d});
  }
  return kept;
}

// The record, the predictor of its model and the y statistics. The y
// statistics are read (flag "0") and the candidates, drawn in data units, are
// scaled like the training rows: without either, every candidate would be
// judged against a mean of 0 on inputs the model was never trained on. (A
// classifier has no y statistics: its probabilities are taken as they are.)
core::Result<store::InfoAlgoHyper> ReadModel(const Request& req) {
  auto info = store::Readinfoalgohyper(req.algokey, req.usedeploy, req.topicid, req.fullpathtomodels, "");
  auto is_classifier = [](const std::string& algo) {
    const engines::Kind* k = predict::KindFor(predict::Path::Optimizer, algo);
    return k && k->classifier;
  };
  if (info && !is_classifier(info->algo))
    info = store::Readinfoalgohyper(req.algokey, req.usedeploy, req.topicid, req.fullpathtomodels, "0");
  return info;
}

std::string ConstraintTypeText(long long constype) {
  return constype == 1   ? "USE min/max for bounds"
         : constype == 2 ? "USE min-std, max+std for bounds"
         : constype == 3 ? "USE min-min*stretchbounds, max+max*stretchbounds for bounds"
                         : "";
}

// The answer: the request's details, the optimal values, then the statistics
// document's members in its own (name) order.
std::string AnswerJson(const Request& req, const store::InfoAlgoHyper& info, const StatsDoc& doc,
                       const std::string& objective, const std::string& value_text,
                       const std::vector<double>& values) {
  core::JsonWriter w;
  auto now = core::Clock::now();
  w.BeginObject().Key("UserDetails").BeginObject();
  w.Member("Identifier", req.identifier)
      .MemberInt("Topicid", req.topicid)
      .Member("Algokey", req.algokey)
      .Member("CreatedOn", core::ShortTime(now))
      .MemberInt("Unixtime",
                 std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count())
      .Member("AVLOHOST", req.host)
      .Member("ConstraintType", ConstraintTypeText(req.a1constype))
      .MemberInt("Epsilon", req.epsilon)
      .MemberInt("StretchBounds", req.stretchbounds)
      .MemberInt("Usedeploy", req.usedeploy)
      .Member("Fullpathtomodels", req.usedeploy != 0 ? store::DeployFolder(req.fullpathtomodels) : req.fullpathtomodels)
      .EndObject();
  w.Key("OptimizedValues").BeginObject().Member("Objective", objective).Key("ObjectiveFunctionValue").Verbatim(value_text);
  w.Member("DependentVariable", info.dependent_variable);
  if (req.ismin == 1) w.Member("Model", req.algokey);
  w.Key("OptimalValues").BeginArray();
  for (size_t i = 0; i < doc.vars.size() && i < values.size(); ++i) {
    w.BeginObject().Key(doc.vars[i].name).Verbatim(core::FormatFixed(values[i], 3)).EndObject();
  }
  w.EndArray().EndObject();
  std::string stats_json = StatsJson(doc);
  std::string answer = w.take();
  answer += ",";
  answer += stats_json.substr(1);  // drops the document's opening brace; its closing brace ends the answer
  return answer;
}

}  // namespace

Outcome Dooptimize(const Request& req) {
  Outcome out;
  core::Info("Dooptimize - Getting Optimal algorithm", kShort);
  auto info = ReadModel(req);
  if (!info) {
    out.logmessage = FailLine("Dooptimize - Getting Optimal algorithm.  Error=" + info.error().message);
    return out;
  }
  Predictor predict{predict::KindFor(predict::Path::Optimizer, info->algo), info->algo, req.usedeploy,
                    req.fullpathtomodels, ParseDouble(info->ymean), ParseDouble(info->ystd), info->minmax};

  auto rows = Readcsv(info->filename, info->dependent_variable);
  core::Info("Dooptimize - Generating stats", kShort);
  auto stats = rows ? Getstats(*rows) : core::Result<StatsDoc>(std::unexpected(rows.error()));
  if (!stats) {
    core::Err("Generatevars Cannot parse training data - " + stats.error().message, kShort);
    out.logmessage = FailLine("Dooptimize - Generating variables");
    return out;
  }
  StatsDoc doc = std::move(*stats);
  // Candidates are drawn in data units and scaled with the record's text; without
  // a text that fits the variables they would reach the model unscaled.
  if (auto bad = MinmaxMismatch(predict.minmax, doc.vars.size())) {
    const std::string text = "Dooptimize - " + *bad + " (" + info->algo + ")";
    out.logmessage = core::Warn(text, kShort);
    out.answer = ErrorReply(*bad);
    return out;
  }
  checkconstraints(req.constraints, doc);
  core::Info("Dooptimize - Checking constraints", kShort);

  // The first pass draws only for types 1 to 3; 4 is the refinement's own.
  const int first_type = req.a1constype >= 1 && req.a1constype <= 3 ? static_cast<int>(req.a1constype) : 0;
  core::Rng rng = core::RequestRng();
  const auto kept_cols = core::Kept<Cols, 2>().Take();
  Cols& cols = *kept_cols;
  Generatevars(doc, first_type, static_cast<double>(req.stretchbounds), kFirstPassDraws, {}, rng, cols);
  core::Info("Dooptimize - Generating variables - pathtomodels=" + req.fullpathtomodels, kShort);
  const std::vector<Candidate> kept = *PredictDraws(predict, cols, kFirstPassDraws, false);
  if (kept.empty()) {
    out.logmessage = FailLine("Dooptimize - Empty prediction array");
    return out;
  }
  std::vector<double> optimum;
  RowValues(cols, kept[Pick(kept, req.ismin == 1)].draw, optimum);

  const auto kept_refine = core::Kept<Cols, 2>().Take();
  Cols& refine = *kept_refine;
  Generatevars(doc, 4, static_cast<double>(req.epsilon), kRefineDraws, optimum, rng, refine);
  core::Info("Dooptimize - Optimizing...", kShort);
  core::Info("epsilonoptimizemain", kShort);
  auto best = PredictDraws(predict, refine, kRefineDraws, true);
  if (!best) core::Err("Dooptimize - Cannot generate prediction for " + info->algo, kShort);
  if (!best || best->empty()) {
    out.logmessage = FailLine("Dooptimize - Cannot generate data for otimization");
    return out;
  }
  const Candidate winner = (*best)[Pick(*best, req.ismin == 1)];
  std::vector<double> values;
  RowValues(refine, winner.draw, values);
  const std::string objective = req.ismin == 1 ? "Minimization" : "Maximization";
  const std::string value_text = core::FormatFixed(winner.value, 3);
  const std::string answer = AnswerJson(req, *info, doc, objective, value_text, values);

  core::ConsoleRaw(answer + "\n");
  out.answer = answer;
  core::Info("Dooptimize - Completed - writing results to DB", kShort);
  if (auto stored = store::avlodb::PutOptimal(store::avlodb::kDbFile, req.algokey, answer); !stored) {
    // The answer stands, but the caller learns that no "Optimal" entry was kept.
    out.logmessage = core::Err("Dooptimize - Cannot store the result in " + std::string(store::avlodb::kDbFile) + " - " +
                                   stored.error().message,
                               kShort);
    return out;
  }
  out.logmessage = "Optimization Details: Objective=" + objective + ", ObjectiveFunctionValue=" + value_text +
                   ", DependentVariable=" + info->dependent_variable + ", Model=" + req.algokey;
  return out;
}

}  // namespace optimize::avlooptimize
