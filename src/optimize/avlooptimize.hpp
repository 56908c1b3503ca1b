#pragma once
// Input optimizer: random search of the inputs that minimise or maximise a stored
// model's prediction, inside bounds taken from the training data and the caller's
// constraints, followed by a refinement around the first-pass optimum.
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/rng.hpp"
#include "store/model_folder.hpp"

namespace optimize::avlooptimize {

// Per-variable statistics and the search bounds, in variable order.
struct VarStats {
  std::string name;
  double mean = 0, min = 0, max = 0, std = 0;  // descriptive, three decimals
  double cmin = 0, cmax = 0;                   // search bounds ("Constraints")
};
struct StatsDoc {
  std::vector<VarStats> vars;
};

// The statistics document in name order: {"Constraints":[{"Max","Min","Variable"}],
// "DescriptiveStats":[{"Max","Mean","Min","STD","Variable"}]}.
std::string StatsJson(const StatsDoc& doc);

// Records of the data file with the dependent column (exact name; column 0 when
// absent) and then the first remaining column removed.
core::Result<std::vector<std::vector<std::string>>> Readcsv(const std::string& file, const std::string& depvar);
// Statistics of every variable (header row first in rows).
core::Result<StatsDoc> Getstats(const std::vector<std::vector<std::string>>& rows);
// Applies "name:min:max" items ("none" or empty keeps a side).
void checkconstraints(std::string_view constraints, StatsDoc& doc);

// Bounds of one variable by constraint type (1 min/max, 2 ±std, 3 stretched,
// 4 refinement around `optimum` by `stretch` percent); false: no draws.
bool Bounds(const VarStats& v, int constype, double stretch, double optimum, double& lo, double& hi);
// One column of uniform draws per variable; the bounds are written back to the
// document's constraints (three decimals). Empty columns for types without draws.
std::vector<std::vector<double>> Generatevars(StatsDoc& doc, int constype, double stretch, int draws,
                                              const std::vector<double>& optimum,
                                              core::Rng& rng);
// The same draws into cols, whose columns' memory is used again.
void Generatevars(StatsDoc& doc, int constype, double stretch, int draws, const std::vector<double>& optimum,
                  core::Rng& rng, std::vector<std::vector<double>>& cols);

struct Request {
  std::string algokey;
  long long ismin = 1;
  std::string constraints;
  long long a1constype = 1;
  long long stretchbounds = 0;
  long long timeout = 120;
  long long usedeploy = 0;
  long long epsilon = 10;
  long long topicid = -999;
  std::string fullpathtomodels{store::kLocalModelsFolder};
  std::string identifier;
  std::string host;  // the request's Host header
};

struct Outcome {
  std::string answer;      // the answer document, empty on failure
  std::string logmessage;  // the log message (an ERROR line on failure)
};

Outcome Dooptimize(const Request& req);

}  // namespace optimize::avlooptimize
