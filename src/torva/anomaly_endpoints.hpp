#pragma once
// The two anomaly endpoints after binding: learning peer groups from the newest
// event data ("/torvaanomalytrainavlo") and testing the newest events against
// them ("/torvaanomalypredictavlo"). Both read from and publish to the broker, or
// read files for a numbered topic.
#include <functional>
#include <string>

#include "torva/stream_request.hpp"

namespace torva {

// Request record of "/torvaanomalytrainavlo" (query keys, with their defaults).
struct TorvaTraining2 : StreamRequest {
  long long partition = -1;
  long long numpartition = 0;
  std::string flags;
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
StreamReply torvaanomalytrainavlo(TorvaTraining2 t, const std::function<void()>& set_busy);

// Request record of "/torvaanomalypredictavlo".
// "offset" is accepted without effect: both reads take the newest message.
struct AnomalyTest : StreamRequest {
  std::string inputstream;
  std::string consumeridinputstream;
  long long peergrouppartition = 0;
  long long inputstreampartition = 0;
  long long numpartition = 0;
  long long delay = 1000;  // accepted without effect
  std::string flags;
  std::string fullpathtopeergroupdata;
  std::string fullpathtotestdata;
};
StreamReply torvaanomalypredictavlo(AnomalyTest t, const std::function<void()>& set_busy);

}  // namespace torva
