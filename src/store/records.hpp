#pragma once
// The algorithm record in its three shapes and the info file that holds it.
//
// JSON form of every shape: one member per field, in field order, indented by
// one space per level, no final line end; "<", ">", "&" escaped as \u003c,
// \u003e, \u0026; doubles in their shortest round-trip form; Created as
// RFC 3339 with nanoseconds (trailing zeros dropped) and the local offset.
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "store/model_folder.hpp"

namespace store {

// Which members a record has, and in which order.
//  Regression: every member below but Shape.
//  Classifier: no YMean and YStd, Forecastaccuracy before DependentVariable.
//  Database: the ten members the key database keeps per algorithm, from
//            Algokey to Created (Created as the text found in the store).
enum class RecordShape { Regression, Classifier, Database };

// The algorithm record. Created is the RFC 3339 text (core::Rfc3339) for the
// records a training writes.
struct Traininggb {
  RecordShape Shape = RecordShape::Regression;
  std::string Algokey;
  std::string Algo;
  std::string DependentVariable;
  double Forecastaccuracy = 0;
  std::string Filename;
  std::string Fieldnames;
  std::string TestResultsFile;
  long long Deployed = 0;
  std::string DeployedTo;
  std::string Created;
  std::string Fullpathtomodels;
  double YMean = 0;
  double YStd = 0;
  std::string Identifier;
  double AccuracyThreshold = 0;
  std::string Minmax;
  std::string MachineLearningAlgorithm;
  std::string ParameterEstimates;
  long long HasConstantTerm = 0;
};

std::string ToJson(const Traininggb& r);


// An algorithm key that names a file inside its folder: not empty, no "/" or
// "\", not "." or "..". Other keys never reach the file system.
bool SafeAlgokey(std::string_view algokey);

// Writes the record text to the info file (0644, replaced atomically); when
// that fails, to the "_.infow" file. Returns the path written, or the error of
// the fallback write when both fail. An unsafe key fails without writing.
core::Result<std::string> WriteInfoFile(const std::string& folder, const std::string& algokey,
                                        std::string_view json);

// The reader's rule: when "<folder>/<algokey>_.infow" exists, delete the
// "_.info" file and rename the "_.infow" file to it. Does nothing for an
// unsafe key.
void PromoteInfoFallback(const std::string& folder, const std::string& algokey);

// What Readinfoalgohyper finds in an info file.
struct InfoAlgoHyper {
  std::string algo;  // the model key
  std::string ymean;  // texts of the "_.ymean" / "_.ystd" files (islogistic "0" only)
  std::string ystd;
  std::string dependent_variable;
  std::string filename;
  std::string fieldnames;  // the record's "Fieldnames": the row label, then the inputs
  std::string minmax;      // the record's "Minmax" ("" when it has none)
};

// Reads the info file of algokey in fullpathtomodels (after the "_.infow"
// rule) and, when islogistic is exactly "0", the y mean and y std files.
// deploy does not change the folder; topicid only names the request in the
// empty-folder message.
core::Result<InfoAlgoHyper> Readinfoalgohyper(const std::string& algokey, long long deploy, long long topicid,
                                              const std::string& fullpathtomodels, const std::string& islogistic);

// Refreshes the key database entry of algokey from "models/<algokey>_.info"
// under the working directory. Errors only when the info file cannot be read
// (or the key is unsafe); a record that does not parse is reported on the
// console and leaves the database as it was. usedeploy is not used.
core::Result<void> readinfoalgo(const std::string& algokey, long long usedeploy);

}  // namespace store
