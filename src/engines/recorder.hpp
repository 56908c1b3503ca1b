#pragma once
// What a kind tells about its candidates while it trains, for the training's
// leaderboard and its progress: one recorder per kind and training, handed in
// through the engine input. A kind without one (tests, benches) records nothing.
#include <cmath>
#include <limits>
#include <string>

namespace engines {

inline constexpr double kNoFigure = std::numeric_limits<double>::quiet_NaN();

// One candidate of a kind's run.
struct CandidateEntry {
  int candidate = 0;               // 1..modelruns; 0: the stored model, scored anew on these test rows
  std::string settings;            // the kind's parameter text of this candidate's model
  double accuracy = -9999999999.0; // the search's accuracy of the candidate
  double r2 = kNoFigure;           // test R² from the candidate's own predictions (regression)
  double testaccuracy = kNoFigure; // share of test rows classified right at 0.5 (classifier)
  double seconds = 0;              // wall seconds of the fit and its scoring
  std::string failure;             // not empty: the candidate failed with this text
};

class KindRecorder {
 public:
  virtual ~KindRecorder() = default;
  // The run starts with this many candidates to try.
  virtual void Started(int candidates) = 0;
  // A candidate (or the stored model) was fitted and scored, or failed.
  virtual void Tried(CandidateEntry entry) = 0;
  // The candidate whose model the kind holds once its run ends (0: the stored
  // model was kept); not called when the kind stored nothing.
  virtual void Kept(int candidate) = 0;
};

}  // namespace engines
