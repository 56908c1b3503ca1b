/*
 * Wraps the libxgboost C API. Train builds library matrices from the float rows, sets the tree
 * parameters and boosts one round at a time while it watches the held-out loss, then cuts the
 * ensemble back to its best round. FromJson and ToJson move a model to and from the library's JSON
 * text. Predict hands rows of doubles to the library by address through an array-interface JSON.
 * Owning structs free every library handle in their destructors, so early failure returns leave
 * none behind, and each Handle's mutex serializes ToJson and Predict on that handle.
 */
#include "engines/boosted/booster.hpp"

#include <xgboost/c_api.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>
#include <string>

#include "core/numparse.hpp"

namespace engines::boosted {

namespace {

// Builds a failure message from the library's last error. Trailing newlines and spaces are trimmed
// and only the text after the last remaining newline is kept, so "pos.cc:10: x\nbad shape\n"
// becomes "what: bad shape". With no error text the message is just what.
std::string LastError(std::string_view what) {
  const char* e = XGBGetLastError();
  std::string msg(what);
  if (e && *e) {
    msg += ": ";
    // The library's messages carry a source position line first; keep the last line.
    std::string_view s(e);
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.remove_suffix(1);
    const auto nl = s.rfind('\n');
    msg += std::string(nl == std::string_view::npos ? s : s.substr(nl + 1));
  }
  return msg;
}

// Quiet library: its warnings would land in the server's console.
void QuietOnce() {
  // call_once sets the global verbosity only once, even when several threads train or load at the
  // same time.
  static std::once_flag once;
  std::call_once(once, [] { XGBSetGlobalConfig("{\"verbosity\":0}"); });
}

// Owns a library matrix so every early return in Train frees it; a default one holds nothing and
// frees nothing.
struct Matrix {
  DMatrixHandle h = nullptr;
  ~Matrix() {
    if (h) XGDMatrixFree(h);
  }
};

core::Result<void> MakeMatrix(const Dense& d, std::span<const float> labels, Matrix& m) {
  // These checks run before any library call. For example, 3 rows of 4 columns need exactly 12
  // values and 3 labels, and zero rows or columns fail.
  if (d.rows == 0 || d.cols == 0 || d.values.size() != d.rows * d.cols || labels.size() != d.rows)
    return core::Fail("boosted trees: rows, columns and labels do not agree");
  // NaN is given as the missing-value marker, so NaN cells count as missing rather than as
  // numbers.
  if (XGDMatrixCreateFromMat(d.values.data(), d.rows, d.cols, std::numeric_limits<float>::quiet_NaN(), &m.h) != 0)
    return core::Fail(LastError("boosted trees: cannot hold the data"));
  if (XGDMatrixSetFloatInfo(m.h, "label", labels.data(), labels.size()) != 0)
    return core::Fail(LastError("boosted trees: cannot set the labels"));
  return {};
}

// The loss figure of an evaluation text such as "[3]\tvalid-rmse:0.1234".
double EvalLoss(const char* text) {
  if (!text) return std::numeric_limits<double>::quiet_NaN();
  std::string_view s(text);
  // Only the text after the last colon is read, so "[3]\tvalid-rmse:0.1234" yields 0.1234. A null
  // text, or one without a colon, yields NaN, which Train counts as a round without improvement.
  const auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return std::numeric_limits<double>::quiet_NaN();
  return core::ParseLeadingOr0(s.substr(colon + 1));
}

std::string Num(double v) {
  char buf[64];
  // %.17g keeps enough digits for the parameter text to hold the double's exact value.
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

}  // namespace

// The mutex is mutable so the const ToJson and Predict can lock it.
struct Booster::Handle {
  BoosterHandle b = nullptr;
  mutable std::mutex mu;  // one prediction at a time per handle
  ~Handle() {
    if (b) XGBoosterFree(b);
  }
};

Booster::Booster(std::unique_ptr<Handle> h) : h_(std::move(h)) {}
Booster::Booster(Booster&&) noexcept = default;
Booster& Booster::operator=(Booster&&) noexcept = default;
Booster::~Booster() = default;

core::Result<Booster> Booster::Train(const Dense& train, std::span<const float> labels, const Dense& valid,
                                     std::span<const float> vlabels, const TreeSettings& s, std::uint64_t seed,
                                     int threads) {
  QuietOnce();
  Matrix dtrain, dvalid;
  if (auto r = MakeMatrix(train, labels, dtrain); !r) return std::unexpected(r.error());
  const bool holdout = valid.rows > 0;
  if (holdout) {
    if (valid.cols != train.cols) return core::Fail("boosted trees: held-out rows have another column count");
    if (auto r = MakeMatrix(valid, vlabels, dvalid); !r) return std::unexpected(r.error());
  }
  auto h = std::make_unique<Handle>();
  // Without a held-out set only one cache entry is passed, so the null second handle is never
  // read.
  DMatrixHandle cache[2] = {dtrain.h, dvalid.h};
  if (XGBoosterCreate(cache, holdout ? 2 : 1, &h->b) != 0) return core::Fail(LastError("boosted trees: create"));
  // The seed is masked to its low 31 bits, so 0x100000005 becomes 5, and a thread count below 1 is
  // raised to 1.
  const std::pair<const char*, std::string> params[] = {
      {"booster", "gbtree"},
      {"tree_method", "hist"},
      {"objective", s.logistic ? "binary:logistic" : "reg:squarederror"},
      {"eval_metric", s.logistic ? "logloss" : "rmse"},
      {"max_depth", std::to_string(s.max_depth)},
      {"eta", Num(s.eta)},
      {"subsample", Num(s.subsample)},
      {"min_child_weight", Num(s.min_child_weight)},
      {"seed", std::to_string(seed & 0x7fffffffULL)},
      {"nthread", std::to_string(threads < 1 ? 1 : threads)},
      {"verbosity", "0"},
  };
  for (const auto& [k, v] : params)
    if (XGBoosterSetParam(h->b, k, v.c_str()) != 0) return core::Fail(LastError("boosted trees: setting " + std::string(k)));

  double best = std::numeric_limits<double>::infinity();
  int best_round = 0, since = 0, done = 0;
  const char* evname[1] = {"valid"};
  // The variable since counts consecutive rounds whose held-out loss is not below the best. With
  // early_stop 20 and the best at round 10, rounds 11 to 30 raise since to 20, and the loop ends
  // with done at 30.
  for (int it = 0; it < s.max_rounds; ++it) {
    if (s.stop.Stopped()) break;
    if (XGBoosterUpdateOneIter(h->b, it, dtrain.h) != 0) return core::Fail(LastError("boosted trees: training"));
    done = it + 1;
    if (!holdout) continue;
    const char* out = nullptr;
    DMatrixHandle ev[1] = {dvalid.h};
    if (XGBoosterEvalOneIter(h->b, it, ev, evname, 1, &out) != 0)
      return core::Fail(LastError("boosted trees: evaluation"));
    const double loss = EvalLoss(out);
    if (std::isfinite(loss) && loss < best) {
      best = loss;
      best_round = it + 1;
      since = 0;
    } else if (++since >= s.early_stop) {
      break;
    }
  }
  int keep = done;
  // The ensemble is cut to trees 0 to best_round-1 (10 of 30 in the example above) and the full
  // one is freed. Nothing is cut when the best was the last round or when no round had a finite
  // loss.
  if (holdout && best_round > 0 && best_round < done) {
    BoosterHandle sliced = nullptr;
    if (XGBoosterSlice(h->b, 0, best_round, 1, &sliced) != 0) return core::Fail(LastError("boosted trees: slice"));
    XGBoosterFree(h->b);
    h->b = sliced;
    keep = best_round;
  }
  Booster out(std::move(h));
  out.features_ = train.cols;
  out.rounds_ = keep;
  return out;
}

core::Result<Booster> Booster::FromJson(std::string_view json) {
  QuietOnce();
  // The library reads JSON models only when they look like one.
  std::size_t i = 0;
  while (i < json.size() && (json[i] == ' ' || json[i] == '\n' || json[i] == '\t' || json[i] == '\r')) ++i;
  // Input whose first non-whitespace character is not an opening brace fails here, before any
  // handle is made.
  if (i == json.size() || json[i] != '{') return core::Fail("boosted trees: the model is not a JSON object");
  auto h = std::make_unique<Handle>();
  if (XGBoosterCreate(nullptr, 0, &h->b) != 0) return core::Fail(LastError("boosted trees: create"));
  // Any exception from the load becomes an ordinary failure.
  try {
    if (XGBoosterLoadModelFromBuffer(h->b, json.data(), json.size()) != 0)
      return core::Fail(LastError("boosted trees: cannot read the model"));
  } catch (...) {
    return core::Fail("boosted trees: cannot read the model");
  }
  bst_ulong features = 0;
  // A model reporting zero inputs is refused, which also keeps Predict's remainder check from
  // dividing by zero.
  if (XGBoosterGetNumFeature(h->b, &features) != 0 || features == 0)
    return core::Fail("boosted trees: the model has no inputs");
  int rounds = 0;
  if (XGBoosterBoostedRounds(h->b, &rounds) != 0) return core::Fail(LastError("boosted trees: rounds"));
  Booster out(std::move(h));
  out.features_ = features;
  out.rounds_ = rounds;
  return out;
}

core::Result<std::string> Booster::ToJson() const {
  std::lock_guard lock(h_->mu);
  bst_ulong len = 0;
  const char* buf = nullptr;
  // The library's buffer is copied into the string while the lock is still held.
  if (XGBoosterSaveModelToBuffer(h_->b, "{\"format\":\"json\"}", &len, &buf) != 0)
    return core::Fail(LastError("boosted trees: cannot write the model"));
  return std::string(buf, len);
}

core::Result<void> Booster::Predict(std::span<const double> rows, std::size_t cols, std::vector<double>& out) const {
  out.clear();
  // The column check comes before the empty check, so even an empty call fails when cols differs
  // from the model's inputs.
  if (cols != features_) return core::Fail("boosted trees: the model has " + std::to_string(features_) +
                                           " inputs but rows of " + std::to_string(cols) + " were given");
  if (rows.empty()) return {};
  if (rows.size() % cols != 0) return core::Fail("boosted trees: a row is incomplete");
  const std::size_t n = rows.size() / cols;
  // The library reads the rows in place. The JSON carries the data address as an integer with the
  // read-only flag, the shape n by cols, and "<f8" (little-endian 8-byte floats), so this code
  // makes no float copy.
  const std::string array = "{\"data\":[" + std::to_string(reinterpret_cast<std::uintptr_t>(rows.data())) +
                            ",true],\"shape\":[" + std::to_string(n) + "," + std::to_string(cols) +
                            "],\"typestr\":\"<f8\",\"version\":3}";
  // iteration_end 0 asks for every kept round, and type 0 is the plain prediction, which is a
  // probability for a logistic model.
  static constexpr const char* kConfig =
      "{\"type\":0,\"training\":false,\"iteration_begin\":0,\"iteration_end\":0,\"strict_shape\":false,"
      "\"cache_id\":0,\"missing\":NaN}";
  std::lock_guard lock(h_->mu);
  const bst_ulong* shape = nullptr;
  bst_ulong dim = 0;
  const float* result = nullptr;
  if (XGBoosterPredictFromDense(h_->b, array.c_str(), kConfig, nullptr, &shape, &dim, &result) != 0)
    return core::Fail(LastError("boosted trees: prediction"));
  // Only the first n results are copied, one per row.
  out.assign(result, result + n);
  return {};
}

}  // namespace engines::boosted
