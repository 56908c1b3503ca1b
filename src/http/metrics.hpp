#pragma once
// The process's metrics in the Prometheus text format. metrics.cpp is the only
// file that includes the Prometheus client library.
#include <string>
#include <string_view>

namespace http::metrics {

// One request answered: its endpoint (route path), status and wall seconds.
void CountRequest(std::string_view endpoint, int status, double seconds);
// One prediction answered by "/hyperpredict".
void CountPrediction();
// Everything, in the text exposition format: the request counts and durations,
// the trainings, the models in the models folder, the predictions, and the
// process's resident memory, threads and open descriptors.
std::string Scrape();

}  // namespace http::metrics
