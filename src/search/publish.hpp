#pragma once
// The end of every training run, shared by the regression search, the
// classifier and stream training: predictions file, deploy, algorithm record,
// key database, info file, the details log message and the info-file transfer.
#include <functional>
#include <string>
#include <vector>

#include "data/csv.hpp"
#include "store/records.hpp"

namespace search {

// The chosen model as the record names it.
struct Chosen {
  std::string display;   // MachineLearningAlgorithm
  std::string modelkey;  // Algo; the model file is folder + "/" + modelkey
  std::string params;    // ParameterEstimates
  double accuracy = 0;   // recorded rounded to three decimals
  std::string minmax;    // Minmax
  bool constant_term = false;  // HasConstantTerm 1 (regression record)
};

struct PublishInput {
  // Which record the run writes (Regression or Classifier), and with it the
  // deploy texts and console lines.
  store::RecordShape shape = store::RecordShape::Regression;
  const data::base::CsvData& data;             // the loaded file: unscaled test rows, targets, labels, row labels
  const std::vector<double>& predictions;  // one per test row
  std::string filename;                  // data file path as requested
  std::string depvar;                    // dependent column name as requested
  std::string identifier;
  std::string algokey;  // A
  std::string folder;   // models folder F
  double threshold = 0;                  // AccuracyThreshold
  double ymean = 0, ystd = 0;            // regression record only
  int deploy = 0;                        // 0 to 3
  std::string avloremotepath;
  std::string credsfile;
  Chosen chosen;
  // Sends the algorithm details line as a JSON log message (regression runs
  // with a log topic); empty: no message.
  std::function<void(const std::string& line)> send_log;
};

struct Published {
  std::string json;        // the record's JSON
  std::string deployedto;  // DeployedTo
  std::string infopath;    // the info file written, "" when both writes failed
  long long rows = 0;      // training rows
};

// Writes everything a finished run leaves behind and returns the record. File,
// deploy and database problems are reported on the console and the run goes on.
Published Publish(const PublishInput& in);

}  // namespace search
