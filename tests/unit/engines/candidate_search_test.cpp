/*
 * Tests engines::SearchCandidates, the search loop a kind plugs into. It reads the remembered
 * parameters and the stored model, re-scores that model on the current rows, fits the candidates
 * the kind draws and picks the best. It then writes the model before the parameters when the
 * result is new and Storable. Toy answers the search's calls from scripted fields and records what
 * it was asked. Further tests cover core::StopToken's deadline, flag and candidate count, the
 * kLaterWinsTies switch, and the KindRecorder that hears each candidate and what was kept.
 */
#include "engines/candidate_search.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <limits>
#include <string>
#include <vector>

namespace {

using engines::Verdict;

// A kind whose model is a number that scores as itself; candidate k scores
// fits[k - 1]. It records what the search asked of it.
struct Toy {
  using Model = double;
  using Setting = double;
  using Trial = engines::Trial<Model, Setting>;
  // False: on equal scores the earlier candidate stays best.
  static constexpr bool kLaterWinsTies = false;

  std::optional<engines::Remembered<Setting>> params;  // what the parameter file holds
  // A failed read by default, so remembered parameters alone never make a stored model count.
  core::Result<Model> model = core::Fail("no model file");
  // When false, Score gives no result, as for a model that cannot predict the current rows.
  bool fits_rows = true;
  // fits[k - 1] is the score of candidate k, counted from 1.
  std::vector<double> fits;
  int fail_at = 0;  // candidate whose fit fails
  bool model_write_fails = false;
  bool storable = true;
  core::StopToken raise_in_fit;  // raised during the fit of candidate raise_at
  int raise_at = 0;

  // Set by PrepareDraws to the remembered setting, or null on a first training.
  const Setting* drew_around = nullptr;
  std::vector<Setting> tried;
  std::vector<std::string> calls;

  std::optional<engines::Remembered<Setting>> ReadParams() { return params; }
  core::Result<Model> ReadModel() { return model; }
  // A model scores as its own value, so a stored model 0.8 scores 0.8.
  std::optional<engines::Scored> Score(const Model& m) {
    if (!fits_rows) return std::nullopt;
    return engines::Scored{m, m, -1, -1};
  }
  void PrepareDraws(const Setting* remembered, core::Rng&) { drew_around = remembered; }
  // Drawn settings are 100 + k, so the tried values show which candidate ran: 101 for candidate 1.
  Setting Draw(int k, core::Rng&) { return 100.0 + k; }
  // Fit records each setting it is given, except at fail_at. When a setting is remembered,
  // candidate 1 receives it, which the first test checks.
  core::Result<Trial> Fit(Setting s, int k, core::Rng&) {
    if (k == fail_at) return core::Fail("fit failed");
    tried.push_back(s);
    // Raising here still lets this fit return a trial, so the tests can show the search dropping a
    // candidate cut short.
    if (k == raise_at) raise_in_fit.Raise();
    const double v = fits[static_cast<std::size_t>(k - 1)];
    return Trial{v, s, engines::Scored{v, v, -1, -1}};
  }
  void SayBest(const Trial&) {}
  void Say(Verdict, const Trial&, const Trial*) {}
  bool Storable(const Trial&) { return storable; }
  // The call is recorded before the failure, so a failed model write still shows in calls.
  core::Result<void> WriteModel(const Trial&) {
    calls.push_back("model");
    if (model_write_fails) return core::Fail("cannot write");
    return {};
  }
  void WriteParams(const Trial&) { calls.push_back("params"); }
};

const double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(CandidateSearch, StoredModelsCountOnlyWhenTheyExistFitAndArePlausible) {
  struct Case {
    const char* name;
    std::optional<engines::Remembered<double>> params;
    bool model;
    bool fits_rows;
    double stored;  // the stored model's score on the current rows
    std::vector<double> fits;
    Verdict verdict;
    double result;  // the score reported
    bool wrote;
  } cases[] = {
      {"first training", std::nullopt, false, true, 0, {0.5, 0.7}, Verdict::First, 0.7, true},
      {"better than the stored model re-scored", engines::Remembered<double>{7, 0.99}, true, true, 0.6, {0.5, 0.7},
       Verdict::Better, 0.7, true},
      {"the stored model re-scored wins", engines::Remembered<double>{7, 0.1}, true, true, 0.8, {0.5, 0.7},
       Verdict::Kept, 0.8, false},
      {"a tie keeps the stored model", engines::Remembered<double>{7, 0.1}, true, true, 0.7, {0.7, 0.7},
       Verdict::Kept, 0.7, false},
      {"remembered score above 1", engines::Remembered<double>{7, 5.0}, true, true, 0.9, {0.5, 0.7},
       Verdict::First, 0.7, true},
      {"remembered score not finite", engines::Remembered<double>{7, kNaN}, true, true, 0.9, {0.5, 0.7},
       Verdict::First, 0.7, true},
      {"no readable model", engines::Remembered<double>{7, 0.5}, false, true, 0.9, {0.5, 0.7}, Verdict::First, 0.7,
       true},
      {"a model that cannot predict the rows", engines::Remembered<double>{7, 0.5}, true, false, 0.9, {0.5, 0.7},
       Verdict::First, 0.7, true},
  };
  // The stored model's re-score, not the remembered score, competes. In the third case the
  // remembered 0.1 is ignored: the re-score of 0.8 beats the best fit, 0.7, so 0.8 is reported and
  // nothing is written. A tie at 0.7 also keeps the stored model.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Toy kind;
    kind.params = c.params;
    // Without a model the read keeps failing, and the search treats the case as a first training.
    if (c.model) kind.model = c.stored;
    kind.fits_rows = c.fits_rows;
    kind.fits = c.fits;
    core::Rng rng(1);
    auto s = engines::SearchCandidates(kind, static_cast<int>(c.fits.size()), rng);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->verdict, c.verdict);
    EXPECT_EQ(s->result().scored.score, c.result);
    EXPECT_EQ(*s->result().model, c.result);
    EXPECT_EQ(s->wrote, c.wrote);
    const std::vector<std::string> written = {"model", "params"};
    EXPECT_EQ(kind.calls, c.wrote ? written : std::vector<std::string>());
    // An implausible remembered score, no model or a model that cannot score the rows all count as
    // first trainings. Those cases neither draw around setting 7 nor retry it, and start at draw
    // 101.
    const bool later = c.verdict != Verdict::First;
    // A later training draws around the remembered setting and re-tries it first.
    EXPECT_EQ(kind.drew_around != nullptr, later);
    EXPECT_EQ(kind.tried.front(), later ? 7.0 : 101.0);
    // The last setting tried is the draw of the last candidate, 100 + n, in every case here.
    EXPECT_EQ(kind.tried.back(), 100.0 + static_cast<double>(c.fits.size()));
  }
}

TEST(CandidateSearch, FailuresAndUnstorableBests) {
  core::Rng rng(1);
  {
    Toy kind;
    kind.fits = {0.5, 0.7};
    // A failing fit ends the whole search with its error, and nothing is written though candidate
    // 1 scored.
    kind.fail_at = 2;
    auto s = engines::SearchCandidates(kind, 2, rng);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "fit failed");
    EXPECT_TRUE(kind.calls.empty());
  }
  {
    Toy kind;
    kind.fits = {0.5};
    kind.model_write_fails = true;
    auto s = engines::SearchCandidates(kind, 1, rng);
    ASSERT_FALSE(s);
    // A failed model write ends the search and stops the parameter write.
    EXPECT_EQ(kind.calls, std::vector<std::string>{"model"});  // no parameters without their model
  }
  {
    Toy kind;
    kind.fits = {0.5};
    // An unstorable best still gets the First verdict but is not written.
    kind.storable = false;
    auto s = engines::SearchCandidates(kind, 1, rng);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->verdict, Verdict::First);
    EXPECT_FALSE(s->wrote);
    EXPECT_TRUE(kind.calls.empty());
  }
  {
    Toy kind;  // no candidates at all
    // With zero candidates the search succeeds with no best and writes nothing.
    auto s = engines::SearchCandidates(kind, 0, rng);
    ASSERT_TRUE(s);
    EXPECT_FALSE(s->best);
    EXPECT_TRUE(kind.calls.empty());
  }
}

// The stop flag: no candidate starts once it is raised, a candidate it cut
// short is dropped (however well it scored), and the best finished one goes on
// to the verdict and the files as in a training without a budget.
TEST(CandidateSearch, TheStopFlagKeepsOnlyFinishedCandidates) {
  struct Case {
    const char* name;
    int raise_after_candidates;  // -1: never by count
    int raise_in_fit;            // candidate during whose fit it is raised (0: none)
    bool raised_before;
    std::optional<engines::Remembered<double>> params;  // a stored model scoring 0.6 when set
    std::size_t tried;
    std::optional<double> result;  // none: the search fails with kNoCandidateInTime
    bool wrote;
  } cases[] = {
      {"raised before the search", -1, 0, true, std::nullopt, 0, std::nullopt, false},
      {"raised before, a stored model", -1, 0, true, engines::Remembered<double>{7, 0.6}, 0, std::nullopt, false},
      {"raised during the only candidate", -1, 1, false, std::nullopt, 1, std::nullopt, false},
      {"one candidate finished", 1, 0, false, std::nullopt, 1, 0.5, true},
      {"two finished", 2, 0, false, std::nullopt, 2, 0.9, true},
      {"the better candidate cut short", -1, 2, false, std::nullopt, 2, 0.5, true},
      {"finished, then the stored model wins", 1, 0, false, engines::Remembered<double>{7, 0.6}, 1, 0.6, false},
      {"never raised", -1, 0, false, std::nullopt, 4, 0.9, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Toy kind;
    // Candidate 2 scores best at 0.9, so stopping before it finishes changes the result from 0.9
    // to 0.5.
    kind.fits = {0.5, 0.9, 0.4, 0.3};
    if (c.params) {
      kind.params = c.params;
      kind.model = 0.6;
    }
    const core::StopToken stop = core::StopToken::Manual();
    if (c.raised_before) stop.Raise();
    if (c.raise_after_candidates >= 0) stop.RaiseAfterCandidates(c.raise_after_candidates);
    // The kind holds a copy of the token; copies share the flag, so raising it inside Fit stops
    // the search.
    kind.raise_in_fit = stop;
    kind.raise_at = c.raise_in_fit;
    core::Rng rng(1);
    // The two last arguments are an optional recorder, none here, and the stop token.
    auto s = engines::SearchCandidates(kind, 4, rng, nullptr, stop);
    EXPECT_EQ(kind.tried.size(), c.tried);
    // With no finished candidate the search fails with kNoCandidateInTime and writes nothing, even
    // when a stored model exists, as the second case shows.
    if (!c.result) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message, engines::kNoCandidateInTime);
      EXPECT_TRUE(kind.calls.empty());
      continue;
    }
    ASSERT_TRUE(s);
    EXPECT_EQ(s->result().scored.score, *c.result);
    EXPECT_EQ(s->wrote, c.wrote);
  }
}

TEST(StopToken, DeadlineRaiseAndDefault) {
  // A default token has no deadline and no flag, so it never stops and has no limit.
  EXPECT_FALSE(core::StopToken().Stopped());
  core::StopToken().Raise();  // a token that cannot stop ignores it
  EXPECT_FALSE(core::StopToken().Limited());

  const auto now = core::StopToken::Clock::now();
  // Until stops once the clock reaches its deadline, so a deadline of now is already passed.
  EXPECT_TRUE(core::StopToken::Until(now).Stopped());
  EXPECT_TRUE(core::StopToken::Until(now - std::chrono::seconds(1)).Stopped());
  const core::StopToken later = core::StopToken::Until(now + std::chrono::hours(1));
  EXPECT_FALSE(later.Stopped());
  const core::StopToken copy = later;  // copies share the flag
  copy.Raise();
  EXPECT_TRUE(later.Stopped());

  // RaiseAfterCandidates(2) raises the flag on the second CandidateFinished call, not before.
  const core::StopToken counted = core::StopToken::Manual();
  counted.RaiseAfterCandidates(2);
  counted.CandidateFinished();
  EXPECT_FALSE(counted.Stopped());
  counted.CandidateFinished();
  EXPECT_TRUE(counted.Stopped());
}

struct Later : Toy {
  // Only the tie rule differs from Toy.
  static constexpr bool kLaterWinsTies = true;
};

TEST(CandidateSearch, TiesGoToTheEarlierCandidateUnlessTheKindSaysOtherwise) {
  core::Rng rng(1);
  Toy earlier;
  // Candidates 1 and 2 tie at 0.6: Toy keeps setting 101, while Later keeps 102.
  earlier.fits = {0.6, 0.6, 0.5};
  auto a = engines::SearchCandidates(earlier, 3, rng);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->best->setting, 101.0);
  Later later;
  later.fits = {0.6, 0.6, 0.5};
  auto b = engines::SearchCandidates(later, 3, rng);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->best->setting, 102.0);
}

}  // namespace

namespace {

// What a recorder heard, as text: "started n", "tried k score settings [failure]", "kept k".
struct Heard final : engines::KindRecorder {
  std::vector<std::string> lines;
  void Started(int n) override { lines.push_back("started " + std::to_string(n)); }
  void Tried(engines::CandidateEntry e) override {
    std::string line = "tried " + std::to_string(e.candidate) + " " + std::to_string(e.accuracy) + " " + e.settings;
    if (!e.failure.empty()) line += " " + e.failure;
    // A negative or NaN time fails this test and is flagged in the line.
    if (!(e.seconds >= 0)) line += " bad seconds";
    lines.push_back(line);
  }
  void Kept(int k) override { lines.push_back("kept " + std::to_string(k)); }
};

struct Texted : Toy {
  // Names the model by its score times ten, cut to an integer: 0.7 becomes m=7.
  std::string Text(const Trial& t) { return "m=" + std::to_string(static_cast<int>(*t.model * 10)); }
};

TEST(CandidateSearch, TheRecorderHearsEveryCandidateAndWhatTheKindKept) {
  struct Case {
    const char* name;
    bool stored;
    std::vector<double> fits;
    int fail_at;
    std::vector<std::string> want;
  } cases[] = {
      {"first training keeps its best", false, {0.5, 0.7, 0.6}, 0,
       {"started 3", "tried 1 0.500000 m=5", "tried 2 0.700000 m=7", "tried 3 0.600000 m=6", "kept 2"}},
      {"the stored model is candidate 0 and stays", true, {0.5, 0.6}, 0,
       {"started 2", "tried 0 0.800000 m=8", "tried 1 0.500000 m=5", "tried 2 0.600000 m=6", "kept 0"}},
      {"a failed fit is heard and nothing is kept", false, {0.5, 0.7}, 2,
       {"started 2", "tried 1 0.500000 m=5", "tried 2 -9999999999.000000  fit failed"}},
      {"a candidate marked as no model has no score", false, {0.5, engines::kBad99}, 0,
       {"started 2", "tried 1 0.500000 m=5", "tried 2 nan m=-999990", "kept 1"}},
  };
  // Started hears the candidate count without the stored model. The stored model is heard as
  // candidate 0 at 0.8 and kept, since neither fit beats it. A failed fit is heard with the
  // failure and no settings, and no Kept follows. A fit scoring kBad99 is heard with nan accuracy
  // and loses to candidate 1.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Texted kind;
    kind.fits = c.fits;
    kind.fail_at = c.fail_at;
    if (c.stored) {
      kind.params = engines::Remembered<double>{7, 0.8};
      kind.model = 0.8;
    }
    Heard heard;
    core::Rng rng(1);
    (void)engines::SearchCandidates(kind, static_cast<int>(c.fits.size()), rng, &heard);
    EXPECT_EQ(heard.lines, c.want);
  }
}

}  // namespace
