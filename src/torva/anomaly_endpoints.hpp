#pragma once
// The two anomaly endpoints after binding: learning peer groups from the newest
// event data ("/torvaanomalytrainavlo") and testing the newest events against
// them ("/torvaanomalypredictavlo"). Both read from and publish to the broker, or
// read files for a numbered topic.
#include <functional>
#include <optional>
#include <string>

namespace anomaly {

// The reply: a body, or none (the request ends without one).
struct AnomalyReply {
  std::optional<std::string> body;
};

// Request record of "/torvaanomalytrainavlo" (query keys, with their defaults).
struct TorvaTraining2 {
  std::string brokerhost;
  long long brokerport = 0;
  std::string consumefrom;
  std::string produceto;
  std::string consumerid;
  std::string producerid;
  long long partition = -1;
  long long numpartition = 0;
  long long offset = -1;
  std::string flags;
  std::string companyname;
  long long enabletls = 0;
  std::string torvaconfigfile;
  long long topicid = -999;
  std::string maintrainingfile;
  std::string fullpathtotrainingdata;
  // Accepted without effect: the flags carry these.
  long long lag = 5;
  std::string zthresh = "3.5";
  std::string influence = "0.5";
  long long threshstring = 7;
  long long threshnumber = 200;
  long long delay = 100;
};
AnomalyReply torvaanomalytrainavlo(TorvaTraining2 t, const std::function<void()>& set_busy);

// Request record of "/torvaanomalypredictavlo".
struct AnomalyTest {
  std::string brokerhost;
  long long brokerport = 0;
  std::string consumefrom;
  std::string produceto;
  std::string consumerid;
  std::string producerid;
  std::string companyname;
  std::string inputstream;
  std::string consumeridinputstream;
  long long peergrouppartition = 0;
  long long inputstreampartition = 0;
  long long numpartition = 0;
  long long offset = -1;  // accepted without effect: both reads take the newest message
  long long enabletls = 0;
  long long delay = 1000;  // accepted without effect
  std::string torvaconfigfile;
  std::string flags;
  long long topicid = -999;
  std::string fullpathtopeergroupdata;
  std::string fullpathtotestdata;
};
AnomalyReply torvaanomalypredictavlo(AnomalyTest t, const std::function<void()>& set_busy);

}  // namespace anomaly
