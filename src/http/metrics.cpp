/*
 * Keeps Prometheus counters and a histogram for requests and predictions in one lazily built
 * registry. At scrape time it adds figures read fresh from the training totals, the models folder
 * and /proc. CountRequest and CountPrediction update the registry as work finishes. Scrape
 * collects the registry, appends the snapshot families and serializes everything to the text
 * format. Snapshot values are never stored, so each scrape reflects the moment it runs.
 */
#include "http/metrics.hpp"

#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "search/leaderboard.hpp"
#include "store/model_folder.hpp"

namespace http::metrics {

namespace {

using prometheus::ClientMetric;
using prometheus::MetricFamily;
using prometheus::MetricType;

// Request durations from 0.5 ms (a prediction) to 10 minutes (a long training).
const prometheus::Histogram::BucketBoundaries kBuckets{0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                       0.1,    0.25,  0.5,    1,     2.5,   5,     10,
                                                       30,     60,    120,    300,   600};

// registry is declared first, so it is built before the three members that register into it during
// Live's construction; the member order matters.
struct Live {
  prometheus::Registry registry;
  prometheus::Family<prometheus::Counter>& requests = prometheus::BuildCounter()
                                                          .Name("avlo_http_requests_total")
                                                          .Help("Requests answered, by endpoint and status")
                                                          .Register(registry);
  prometheus::Family<prometheus::Histogram>& durations = prometheus::BuildHistogram()
                                                             .Name("avlo_http_request_duration_seconds")
                                                             .Help("Wall seconds of a request, by endpoint")
                                                             .Register(registry);
  // The prediction counter has no labels, so its single child is created once here.
  prometheus::Counter& predictions = prometheus::BuildCounter()
                                         .Name("avlo_predictions_total")
                                         .Help("Predictions answered by /hyperpredict")
                                         .Register(registry)
                                         .Add({});
};
// A function-local static: built once, on first use, even when several threads call this at the
// same time.
Live& live() {
  static Live l;
  return l;
}

ClientMetric Value(double v, std::vector<ClientMetric::Label> labels = {}, bool counter = false) {
  ClientMetric m;
  m.label = std::move(labels);
  (counter ? m.counter.value : m.gauge.value) = v;
  return m;
}

MetricFamily Family(std::string name, std::string help, MetricType type, std::vector<ClientMetric> metrics) {
  return MetricFamily{std::move(name), std::move(help), type, std::move(metrics)};
}

// Keys with an info file (or its fallback) in the models folder.
double ModelsStored() {
  std::set<std::string> keys;
  std::error_code ec;
  // The error_code overloads mean a missing or unreadable folder ends the walk and yields 0
  // instead of throwing.
  for (std::filesystem::directory_iterator it(store::DefaultModelsFolder(), ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // The size check requires at least one byte before the suffix. The set merges "k_.info" and
    // "k_.infow" into the one key "k".
    for (std::string_view suffix : {"_.info", "_.infow"})
      if (name.size() > suffix.size() && name.ends_with(suffix)) keys.insert(name.substr(0, name.size() - suffix.size()));
  }
  return static_cast<double>(keys.size());
}

// Resident bytes and threads from /proc/self, open descriptors from /proc/self/fd.
struct ProcessFigures {
  double resident = 0, threads = 0, fds = 0;
};
ProcessFigures Process() {
  ProcessFigures p;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    std::istringstream in(line);
    std::string key;
    double value = 0;
    in >> key >> value;
    if (key == "VmRSS:") p.resident = value * 1024;  // reported in kB
    if (key == "Threads:") p.threads = value;
  }
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec))
    ++p.fds;
  return p;
}

// The figures taken at scrape time.
std::vector<MetricFamily> Snapshot() {
  const search::TrainingTotals t = search::Totals();
  std::vector<ClientMetric> seconds, candidates;
  // Each training kind gets one point labelled with it in both families.
  for (const auto& [kind, k] : t.kinds) {
    seconds.push_back(Value(k.seconds, {{"kind", kind}}, true));
    candidates.push_back(Value(static_cast<double>(k.candidates), {{"kind", kind}}, true));
  }
  const ProcessFigures p = Process();
  std::vector<MetricFamily> out;
  out.push_back(Family("avlo_trainings_running", "Trainings running now", MetricType::Gauge,
                       {Value(static_cast<double>(t.running))}));
  out.push_back(Family("avlo_trainings_total", "Trainings ended, by result", MetricType::Counter,
                       {Value(static_cast<double>(t.done), {{"result", "done"}}, true),
                        Value(static_cast<double>(t.failed), {{"result", "failed"}}, true)}));
  out.push_back(Family("avlo_training_seconds_total", "Wall seconds the model kinds trained, by kind",
                       MetricType::Counter, std::move(seconds)));
  out.push_back(Family("avlo_candidates_total", "Candidates fitted and scored, by kind", MetricType::Counter,
                       std::move(candidates)));
  out.push_back(Family("avlo_models_stored", "Algorithm keys with an info file in the models folder",
                       MetricType::Gauge, {Value(ModelsStored())}));
  out.push_back(Family("process_resident_memory_bytes", "Resident memory in bytes", MetricType::Gauge,
                       {Value(p.resident)}));
  out.push_back(Family("process_threads", "Threads of the process", MetricType::Gauge, {Value(p.threads)}));
  out.push_back(Family("process_open_fds", "Open file descriptors", MetricType::Gauge, {Value(p.fds)}));
  return out;
}

}  // namespace

void CountRequest(std::string_view endpoint, int status, double seconds) {
  Live& l = live();
  const std::string name(endpoint);
  // Add returns the existing child when this label set was seen before, so each endpoint and
  // status pair accumulates in one series.
  l.requests.Add({{"endpoint", name}, {"status", std::to_string(status)}}).Increment();
  l.durations.Add({{"endpoint", name}}, kBuckets).Observe(seconds);
}

void CountPrediction() { live().predictions.Increment(); }

std::string Scrape() {
  // The snapshot's family names differ from the three registered ones, so each name appears once
  // in the output.
  std::vector<MetricFamily> families = live().registry.Collect();
  for (auto& f : Snapshot()) families.push_back(std::move(f));
  return prometheus::TextSerializer().Serialize(families);
}

}  // namespace http::metrics
