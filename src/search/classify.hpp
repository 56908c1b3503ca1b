#pragma once
// The classifier path of "/training?classify=1": prepare the data file, run the
// logistic kind, check its accuracy against the threshold, predict the test
// rows and publish the classifier record.
#include <string>

#include "core/error.hpp"
#include "core/stop_token.hpp"
#include "engines/registry.hpp"

namespace logisticregression {

struct RunallOutcome {
  std::string json;      // the classifier record
  std::string algokey;   // <base>_json
  std::string modelkey;  // <base>_jsonlgt
  std::string params;    // theta with seven decimals joined by ","
  long long rows = 0;    // training rows
};
// The whole classification training run. minaccuracy is a percentage text
// ("" counts as 0); searchtuner and topicid take no part. kinds chooses the
// classifier kinds that train (empty: every enabled one); stop ends them at
// their best finished candidate, and a kind without one is skipped.
core::Result<RunallOutcome> Runall(const std::string& filename, const std::string& depvar, int modelruns, int deploy,
                                   const std::string& avloremotepath, const std::string& credsfile,
                                   double searchtuner, const std::string& filepathtomodels, int topicid,
                                   const std::string& identifier, const std::string& minaccuracy,
                                   const engines::KindChoice& kinds = {}, const core::StopToken& stop = {});

}  // namespace logisticregression
