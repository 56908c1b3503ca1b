// "/models" (our own): every algorithm whose record lies in the models folder, or in
// the folder a stream training named (found through the key database), with
// what the web page's listing and forms need: kind, accuracy, R² of its test rows,
// creation time, inputs with their training ranges. Reads files only; BUSY stays.
#include "core/json_writer.hpp"
#include "data/predictions_file.hpp"
#include "http/endpoints.hpp"
#include "http/form.hpp"
#include "store/avlodb.hpp"
#include "store/catalog.hpp"
#include "store/model_folder.hpp"

namespace http::endpoints {

namespace {

void Inputs(core::JsonWriter& w, const std::vector<store::CatalogInput>& inputs) {
  w.Key("inputs").BeginArray();
  for (const auto& in : inputs) {
    w.BeginObject().Member("name", in.name);
    w.Key("min");
    in.min ? w.Number(*in.min) : w.Null();
    w.Key("max");
    in.max ? w.Number(*in.max) : w.Null();
    w.EndObject();
  }
  w.EndArray();
}

}  // namespace

void models(const Request& req, Response& res) {
  if (!Preamble(req, res, "models", {})) return;
  const std::string folder = store::DefaultModelsFolder();
  core::JsonWriter w;
  w.BeginObject().Member("folder", folder).Key("models").BeginArray();
  for (const store::CatalogEntry& e : store::ListCatalog(folder, store::avlodb::kDbFile)) {
    w.BeginObject()
        .Member("algokey", e.algokey)
        .Member("algo", e.algo)
        .Member("kind", e.kind)
        .Member("task", e.classifier ? "classification" : "regression")
        .MemberNumber("accuracy", e.accuracy);
    // R² of the test rows as the predictions file holds them; a classifier has none.
    std::optional<double> r2;
    if (!e.classifier) {
      auto points = data::base::ReadPredictionsFile(store::PredictionsPath(e.found_in, e.algokey));
      if (points) r2 = data::base::RSquared(points->actual, points->predicted);
    }
    w.Key("r2");
    r2 ? w.Number(*r2) : w.Null();
    w.Member("created", e.created)
        .Member("dependent", e.dependent)
        .Member("filename", e.filename)
        .Member("folder", e.folder)
        .Member("minmax", e.minmax);
    Inputs(w, e.inputs);
    w.EndObject();
  }
  w.EndArray().EndObject();
  Reply(res, w.take(), "application/json");
}

}  // namespace http::endpoints
