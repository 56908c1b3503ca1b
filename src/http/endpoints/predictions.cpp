// "/predictions?algokey=K" (our own): the test rows of K's predictions file as
// points (row label, actual, predicted) with their R², for the web page's plots.
// Reads files only; BUSY stays.
#include <algorithm>

#include "core/json_writer.hpp"
#include "data/predictions_file.hpp"
#include "http/endpoints.hpp"
#include "http/form.hpp"
#include "store/avlodb.hpp"
#include "store/catalog.hpp"
#include "store/model_folder.hpp"

namespace http::endpoints {

namespace {
// A plot of more points than this shows no more; larger files are thinned evenly.
constexpr size_t kMostPoints = 5000;
}  // namespace

void predictions(const Request& req, Response& res) {
  std::string algokey;
  if (!Preamble(req, res, "predictions", {TextField("algokey", algokey)})) return;
  const std::string folder = store::DefaultModelsFolder();
  auto entry = store::FindCatalogEntry(folder, store::avlodb::kDbFile, algokey);
  if (!entry) {
    Reply(res, "{Error: Key not found}");
    return;
  }
  auto points = data::base::ReadPredictionsFile(store::PredictionsPath(entry->found_in, algokey));
  if (!points) {
    Reply(res, "{Error: " + points.error().message + "}");
    return;
  }
  const size_t n = points->actual.size();
  const size_t step = n > kMostPoints ? (n + kMostPoints - 1) / kMostPoints : 1;
  core::JsonWriter w;
  w.BeginObject()
      .Member("algokey", algokey)
      .Member("task", entry->classifier ? "classification" : "regression")
      .Member("dependent", entry->dependent)
      .MemberInt("count", static_cast<long long>(n))
      .MemberInt("shown", static_cast<long long>((n + step - 1) / step));
  auto r2 = data::base::RSquared(points->actual, points->predicted);
  w.Key("r2");
  r2 ? w.Number(*r2) : w.Null();
  w.Key("rows").BeginArray();
  for (size_t i = 0; i < n; i += step) w.String(points->rows[i]);
  w.EndArray().Key("actual").BeginArray();
  for (size_t i = 0; i < n; i += step) w.Number(points->actual[i]);
  w.EndArray().Key("predicted").BeginArray();
  for (size_t i = 0; i < n; i += step) w.Number(points->predicted[i]);
  w.EndArray().EndObject();
  Reply(res, w.take(), "application/json");
}

}  // namespace http::endpoints
