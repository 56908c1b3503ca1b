#pragma once
// Training from a stream: the newest training-data message of a topic (or a file
// for a numbered topic) becomes a CSV file, the model search trains on it, and the
// algorithm details and selected coefficients are published back to the broker.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "store/model_folder.hpp"
#include "stream/broker_config.hpp"
#include "torva/stream_request.hpp"

namespace torva {

// The request record of "/torvatraining" (the query keys, with their defaults).
struct TorvaTraining : StreamRequest {
  std::string transformtype;
  std::string sendcoefto;
  std::string coeftoprocess;
  std::string coefsubtopicnames;
  long long islogistic = 0;
  long long modelruns = 0;
  long long deploy = 0;
  long long partition = -1;
  long long numpartition = 3;
  long long delay = 100;
  long long modelsearchtuner = 80;
  std::string trainingdatafilepath;
  std::string trainingdatafilepathonly{store::kLocalModelsFolder};
  std::string identifier;
  std::string minforecast = "0";
};

// The whole request after binding. host_header is the request's Host header;
// set_busy marks the server busy once the request starts its work.
StreamReply torvatraining(TorvaTraining t, const std::string& host_header, const std::function<void()>& set_busy);

// The CSV file built from a training-data message.
struct ParsedTraining {
  std::string path;
  std::string depvar;
};
// Fails when the data is refused (a column with fewer values than rows), with
// the text of the "ERROR" reply, or when the message or the JSON text of one of
// its "TrainingData" arrays nests deeper than core::kMaxMessageNesting (checked
// before that text is parsed; IsNestingRefusal tells); nothing is written then.
inline constexpr std::string_view kNestingRefusal = "training data nests deeper than a message may";
bool IsNestingRefusal(const core::Error& e);
core::Result<ParsedTraining> parsejson(const std::string& jsonBytes, const std::string& consumerid,
                                       int topicid, const std::string& dirpath);

// The algorithm details message: the record JSON without its closing brace and
// the request's members after it (texts escaped, so the message is valid JSON).
std::string AlgorithmDetails(const std::string& record_json, const TorvaTraining& t, const std::string& brokers,
                             const std::string& host_header, const std::string& machine, const std::string& kkey,
                             long long records);

// One coefficient message.
std::string CoefficientMessage(const std::string& coefficient, const std::string& sendcoefto, int topicid,
                               const std::string& subtopic, const std::string& kkey, const std::string& identifier,
                               const std::string& numrecords);

// The coefficient messages torvaproducecoef sends: (parameter, sub-topic name) in order.
std::vector<std::pair<std::string, std::string>> SelectCoefficients(const std::string& mainparams,
                                                                    const std::string& coeftoprocess,
                                                                    const std::string& coefsubtopicnames);

// Produces the algorithm details; the reply text carries "Partition" and "Offset".
core::Result<std::string> torvaproducealgo(const std::string& topic, const std::string& algofile,
                                           const std::string& kafkahostport, stream::BrokerSettings settings,
                                           int enabletls, int delay, const std::string& kkey);
void torvaproducecoef(const std::string& mainparams, const std::string& sendcoefto, const std::string& coeftoprocess,
                      const std::string& coefsubtopicnames, int topicid, stream::BrokerSettings settings,
                      int enabletls, const std::string& mainidentifier, const std::string& maintopic,
                      const std::string& numrecordsbuf, const std::string& kafkahostport);

}  // namespace torva
