#pragma once
// The candidate search the searching kinds share.
//
// One training request of such a kind:
//  1. The stored model counts only when its parameter file holds a plausible
//     score (finite, at most 1), its model file opens and the model can
//     predict the current test rows; it is then scored anew on those rows, by
//     the same rule as every candidate. Anything else is a first training.
//  2. The kind prepares its draws: around the remembered setting of a stored
//     model, otherwise from its first-training ranges.
//  3. modelruns candidates are drawn, fitted and scored; candidate 1 of a later
//     training re-tries the remembered setting. Only the best so far is kept
//     in memory.
//  4. Verdict: no stored model, a first training; a best that scores strictly
//     higher than the stored model (re-scored), better; otherwise the stored
//     model is kept, and everything reported is the stored model's.
//  5. A first or better verdict writes the model file, then the parameter file,
//     when the kind deems the best storable.
// The training's stop flag is asked before each candidate and after its fit: a
// candidate it cut short is discarded, and the search goes on to step 4 with
// the candidates that finished. When none finished the search fails with
// kNoCandidateInTime and writes nothing.
//
// A kind supplies the numerics and the texts, as a class with:
//   using Model; using Setting;
//   static constexpr bool kLaterWinsTies;          // ties go to the later candidate
//   std::optional<Remembered<Setting>> ReadParams();
//   core::Result<Model> ReadModel();
//   std::optional<Scored> Score(const Model&);     // none: cannot predict the rows
//   void PrepareDraws(const Setting* remembered, core::Rng&);
//   Setting Draw(int k, core::Rng&);               // candidate k (from 1)
//   core::Result<Trial<Model, Setting>> Fit(const Setting&, int k, core::Rng&);
//   void SayBest(const Trial&);                    // after the last candidate
//   void Say(Verdict, const Trial& best, const Trial* stored);
//   bool Storable(const Trial&);
//   core::Result<void> WriteModel(const Trial&);   // the kind maps the error
//   void WriteParams(const Trial&);                // reports its own failure
//   std::string Text(const Trial&);                // optional: the parameter text of a
//                                                  // candidate's model, for its recorder
#include <chrono>
#include <concepts>
#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "core/error.hpp"
#include "core/rng.hpp"
#include "core/stop_token.hpp"
#include "engines/kind.hpp"
#include "engines/recorder.hpp"

namespace engines {

// One model's accuracy on the current test rows.
struct Scored {
  double score = kNoModel;  // what the search compares: the kind's combination of the accuracies
  double point = kNoModel;  // point accuracy; kNoModel marks constant predictions
  double mapemean = -1;
  double mapestd = -1;
  double r2 = kNoFigure;            // test R² of the predictions (regression kinds)
  double testaccuracy = kNoFigure;  // share of test rows classified right (classifiers)
};

// What a parameter file remembers.
template <class Setting>
struct Remembered {
  Setting setting{};
  double score = 0;
};

// A candidate, or the stored model: the model (none when the run made none),
// the setting that made it, and its scores.
template <class Model, class Setting>
struct Trial {
  std::optional<Model> model;
  Setting setting{};
  Scored scored;
};

enum class Verdict { First, Better, Kept };

template <class Model, class Setting>
struct Searched {
  Verdict verdict = Verdict::First;
  std::optional<Trial<Model, Setting>> best;    // best new candidate (none only for modelruns < 1)
  std::optional<Trial<Model, Setting>> stored;  // the stored model, re-scored; none on a first training
  bool wrote = false;                           // the model and parameter files were written
  // The model the run stands for: the stored one when it was kept.
  const Trial<Model, Setting>& result() const { return verdict == Verdict::Kept ? *stored : *best; }
};

// What a kind reports for the model a search stands for: its scores on the
// current test rows, under the model key, with the parameter text.
inline EngineResult ResultOf(std::string pkey, const Scored& scored, std::string params) {
  EngineResult out;
  out.pkey = std::move(pkey);
  out.params = std::move(params);
  out.mape = scored.score;
  out.mapemean = scored.mapemean;
  out.mapestd = scored.mapestd;
  return out;
}

// A remembered score can stand for a model only when it is an accuracy.
inline bool PlausibleScore(double score) { return std::isfinite(score) && score <= 1; }

namespace detail {
template <class K, class T>
void Record(KindRecorder* rec, K& kind, int k, const T& t, std::chrono::steady_clock::time_point since) {
  if (!rec) return;
  CandidateEntry e;
  e.candidate = k;
  if constexpr (requires { { kind.Text(t) } -> std::convertible_to<std::string>; })
    if (t.model) e.settings = kind.Text(t);
  // Constant or unusable predictions carry the no-model marks as their point
  // accuracy: such a candidate has no score to show.
  e.accuracy = t.scored.point > kBad99 ? t.scored.score : kNoFigure;
  e.r2 = t.scored.r2;
  e.testaccuracy = t.scored.testaccuracy;
  e.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
  rec->Tried(std::move(e));
}

// Candidate 0: the stored model re-scored on this training's rows, when the
// remembered parameters hold a plausible score and the model reads.
template <class K, class S>
void ScoreStored(K& kind, S& out, KindRecorder* rec) {
  auto remembered = kind.ReadParams();
  if (!remembered || !PlausibleScore(remembered->score)) return;
  const auto since = std::chrono::steady_clock::now();
  auto model = kind.ReadModel();
  if (!model) return;
  auto scored = kind.Score(*model);
  if (!scored) return;
  out.stored = Trial<typename K::Model, typename K::Setting>{std::move(*model), remembered->setting, *scored};
  Record(rec, kind, 0, *out.stored, since);
}

inline void RecordFailure(KindRecorder* rec, int k, std::chrono::steady_clock::time_point since,
                          const std::string& failure) {
  if (!rec) return;
  CandidateEntry e;
  e.candidate = k;
  e.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
  e.failure = failure;
  rec->Tried(std::move(e));
}

// trial ranks above best: a run with a model always ranks above one without;
// equal scores go to the later run for kinds that say so.
template <class K, class T>
bool Better(const T& trial, const T& best) {
  const bool has = trial.model.has_value(), had = best.model.has_value();
  const double a = trial.scored.score, b = best.scored.score;
  return has != had ? has : (K::kLaterWinsTies ? a >= b : a > b);
}

// The best new candidate against the stored model.
template <class S>
Verdict Judge(const S& out) {
  if (!out.stored) return Verdict::First;
  if (out.best->model && out.best->scored.score > out.stored->scored.score) return Verdict::Better;
  return Verdict::Kept;
}
}  // namespace detail

// Runs steps 1-5 above. Fails with the kind's error when a fit or the model
// file write fails, and with kNoCandidateInTime when stop ended the search
// before a candidate finished. rec, when given, hears of every candidate as it
// is scored.
template <class K>
core::Result<Searched<typename K::Model, typename K::Setting>> SearchCandidates(K& kind, int modelruns,
                                                                               core::Rng& rng,
                                                                               KindRecorder* rec = nullptr,
                                                                               const core::StopToken& stop = {}) {
  using Model = typename K::Model;
  using Setting = typename K::Setting;
  using Clock = std::chrono::steady_clock;
  Searched<Model, Setting> out;
  if (stop.Stopped()) return core::Fail(std::string(kNoCandidateInTime));
  if (rec) rec->Started(modelruns);

  detail::ScoreStored(kind, out, rec);

  int best_k = 0;
  kind.PrepareDraws(out.stored ? &out.stored->setting : nullptr, rng);
  for (int k = 1; k <= modelruns; ++k) {
    if (stop.Stopped()) break;
    Setting setting = kind.Draw(k, rng);
    if (k == 1 && out.stored) setting = out.stored->setting;
    const auto since = Clock::now();
    auto trial = kind.Fit(setting, k, rng);
    if (!trial) {
      detail::RecordFailure(rec, k, since, trial.error().message);
      return std::unexpected(trial.error());
    }
    if (stop.Stopped()) break;  // cut short: not a finished candidate
    stop.CandidateFinished();
    detail::Record(rec, kind, k, *trial, since);
    if (!out.best) {
      out.best = std::move(*trial);
      best_k = k;
      continue;
    }
    if (detail::Better<K>(*trial, *out.best)) {
      out.best = std::move(*trial);
      best_k = k;
    }
  }
  if (!out.best) {
    if (modelruns >= 1) return core::Fail(std::string(kNoCandidateInTime));
    if (rec && out.stored) rec->Kept(0);
    return out;
  }
  kind.SayBest(*out.best);

  out.verdict = detail::Judge(out);
  kind.Say(out.verdict, *out.best, out.stored ? &*out.stored : nullptr);

  if (out.verdict != Verdict::Kept && out.best->model && kind.Storable(*out.best)) {
    // The model first: a parameter file never names a model that is not there.
    if (auto w = kind.WriteModel(*out.best); !w) return std::unexpected(w.error());
    // A parameter file that cannot be written is only reported by the kind: the
    // model stays, and the next training starts as a first one.
    kind.WriteParams(*out.best);
    out.wrote = true;
  }
  if (rec) {
    if (out.wrote)
      rec->Kept(best_k);
    else if (out.verdict == Verdict::Kept)
      rec->Kept(0);
  }
  return out;
}

}  // namespace engines
