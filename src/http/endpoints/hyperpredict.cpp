// "/hyperpredict": one prediction from a stored model.
#include <charconv>
#include <cmath>
#include <string>

#include "core/console.hpp"
#include "core/json_writer.hpp"
#include "core/settings.hpp"
#include "core/timefmt.hpp"
#include "data/algoutils.hpp"
#include "http/access.hpp"
#include "http/busy.hpp"
#include "http/endpoints.hpp"
#include "http/form.hpp"
#include "http/metrics.hpp"
#include "core/numparse.hpp"
#include "predict/predict.hpp"
#include "store/records.hpp"
#include "store/model_folder.hpp"

namespace http::endpoints {

namespace {

// Holds every query field of one prediction. Most of them are echoed verbatim in the answer. Three
// query keys differ from the field names: "mlname" fills MachineLearningAlgorithm, "pest" fills
// ParameterEstimates and "hasconst" fills HasConstantTerm.
struct Hyperpredict {
  std::string Algokey;
  std::string Inputdata;
  long long Usedeploy = 0;
  std::string Fieldnames;
  long long Topicid = 0;
  std::string Fullpathtomodels;
  std::string Islogistic;
  std::string Identifier;
  std::string Produceto;
  std::string Kafkacluster;
  std::string Minmax;
  std::string MachineLearningAlgorithm;
  std::string ParameterEstimates;
  std::string HasConstantTerm;
  std::string Transformtype;
};

// out is written only when the text parses, so a failed parse leaves the caller's value untouched.
bool ParseDouble(std::string_view s, double& out) {
  auto v = core::ParseDouble(s);
  if (v) out = *v;
  return v.has_value();
}

// An INFO line left open (no closing bracket), then the value on a line of its own.
void OpenInfo(std::string_view text, std::string_view value) {
  std::string line = core::FormatConsoleLine(core::Level::Info, text);
  // If the formatted line does not end in ']', it is printed whole.
  if (!line.empty() && line.back() == ']') line.pop_back();
  core::ConsoleRaw(line + "\n" + std::string(value) + "\n");
}

// Member order is fixed: YMean comes before Fullpathtomodels and YStd after it. When with_y is
// false, both are omitted. The folder is passed in rather than taken from h, so the echoed path
// can be the deploy folder.
void Common(core::JsonWriter& w, const Hyperpredict& h, const std::string& algo, const std::string& created,
            const std::string& folder, bool with_y, double ymean, double ystd) {
  w.Member("Algokey", h.Algokey)
      .Member("Algo", algo)
      .MemberInt("Usedeploy", h.Usedeploy)
      .Member("Created", created)
      .Member("Inputdata", h.Inputdata)
      .Member("Fieldnames", h.Fieldnames)
      .MemberInt("Topicid", h.Topicid);
  if (with_y) w.MemberNumber("YMean", ymean);
  w.Member("Fullpathtomodels", folder);
  if (with_y) w.MemberNumber("YStd", ystd);
  w.Member("Identifier", h.Identifier)
      .Member("Islogistic", h.Islogistic)
      .Member("Compression", core::CompressionType())
      .Member("Produceto", h.Produceto)
      .Member("Kafkacluster", h.Kafkacluster)
      .Member("Minmax", h.Minmax)
      .Member("MachineLearningAlgorithm", h.MachineLearningAlgorithm)
      .Member("ParameterEstimates", h.ParameterEstimates);
}

// Binds the query into h; false once the refusal is written.
bool BindRequest(const Request& req, Response& res, Hyperpredict& h) {
  const Bind binds[] = {
      TextField("algokey", h.Algokey),       TextField("inputdata", h.Inputdata),
      IntField("usedeploy", h.Usedeploy),    TextField("fieldnames", h.Fieldnames),
      IntField("topicid", h.Topicid),        TextField("fullpathtomodels", h.Fullpathtomodels),
      TextField("islogistic", h.Islogistic), TextField("identifier", h.Identifier),
      TextField("produceto", h.Produceto),   TextField("kafkacluster", h.Kafkacluster),
      TextField("minmax", h.Minmax),         TextField("mlname", h.MachineLearningAlgorithm),
      TextField("pest", h.ParameterEstimates), TextField("hasconst", h.HasConstantTerm),
      TextField("transformtype", h.Transformtype)};
  auto bound = ParseAndBind(req, binds);
  // A form that fails to parse is refused before the CORS headers are set. A field that fails to
  // bind is refused after them.
  if (!bound && bound.error().step == FormStep::Parse) {
    BadRequestTwice(res, bound.error().message);
    return false;
  }
  setCors(res);
  if (!bound) {
    BadRequestTwice(res, bound.error().message);
    return false;
  }
  // AdmitPath writes its own refusal when the models path is not admitted.
  return AdmitPath("fullpathtomodels", h.Fullpathtomodels, res);
}

// The y mean and standard deviation a regression's prediction is scaled back
// with (islogistic "0"); false after the WARN line when they cannot be read.
bool YStatistics(const Hyperpredict& h, const core::Result<store::InfoAlgoHyper>& info, double& ymean,
                 double& ystd) {
  // Only an Islogistic of exactly "0" needs the statistics. Any other text, empty included,
  // returns true and leaves the caller's -999 values.
  if (h.Islogistic != "0") return true;
  // An unreadable info record gives empty texts here, which fail to parse. The y mean WARN is then
  // the only line, because hyperpredict stops before it reports the info error.
  const std::string mt = info ? info->ymean : std::string();
  const std::string st = info ? info->ystd : std::string();
  // The first failing check wins. For example, a y mean of "2.5" with a y std of "-999" parses
  // both and stops on "No prediction found".
  const char* stop = !ParseDouble(mt, ymean)        ? "hyperpredict Cannot cannot convert y mean to float"
                     : !ParseDouble(st, ystd)       ? "hyperpredict Cannot cannot convert y std to float"
                     : ymean == -999 || ystd == -999 ? "hyperpredict No prediction found"
                                                     : nullptr;
  if (stop) core::Warn(stop);
  return stop == nullptr;
}

void WriteAnswer(Response& res, const Hyperpredict& h, const std::string& algo, bool logistic, double value,
                 double ymean, double ystd) {
  // With Usedeploy set, the answer names the deploy folder derived from the request's path rather
  // than the path itself.
  const std::string folder = h.Usedeploy != 0 ? store::DeployFolder(h.Fullpathtomodels) : h.Fullpathtomodels;
  // Created is the time of this answer, not of the model.
  const std::string created = core::Rfc3339(core::Clock::now());
  core::JsonWriter w(" ");
  // The reservation is a fixed 1024 bytes plus the lengths of the longest echoed texts.
  w.Reserve(1024 + h.Inputdata.size() + h.Fieldnames.size() + h.Minmax.size() + h.ParameterEstimates.size());
  w.BeginObject().MemberNumber("Hyperprediction", value);
  // A classifier's value is the probability of class 1. A value of 0.8 gives Probability0 0.2. The
  // answer then has no YMean or YStd, and HasConstantTerm is always "1".
  if (logistic) {
    w.MemberNumber("Probability1", value).MemberNumber("Probability0", 1 - value);
    Common(w, h, algo, created, folder, false, 0, 0);
    w.Member("HasConstantTerm", "1");
  } else {
    Common(w, h, algo, created, folder, true, ymean, ystd);
    w.Member("HasConstantTerm", h.HasConstantTerm);
  }
  w.Member("Transformtype", h.Transformtype).EndObject();
  res.body = w.take();
}

// The model's prediction for the request's inputs, answered; every stop writes
// its console line and, where there is one, its reply.
void Predict(Response& res, const Hyperpredict& h, const store::InfoAlgoHyper& info, double ymean, double ystd) {
  const std::string& algo = info.algo;
  const engines::Kind* kind = predict::KindFor(predict::Path::Hyperpredict, algo);
  // An algo with no kind for this path leaves the body empty.
  if (!kind) return;
  // Inputs that do not fit the model are refused before any kind predicts from
  // zeros, unscaled values or only the leading coefficients.
  auto row = predict::ReadInputs(h.Inputdata, predict::InputCount(info.fieldnames), h.Minmax, algo);
  if (!row) {
    core::Err("hyperpredict " + row.error().message);
    res.body = "{Error: " + row.error().message + "}";
    return;
  }

  engines::PredictArgs a{algo, *row, h.Usedeploy, h.Fullpathtomodels, h.Minmax, h.Transformtype, 1};
  auto pred = predict::Answer(*kind, a, ymean, ystd);
  if (!pred) {
    // Some kinds also print a plain "Error:" line before the error line.
    if (kind->plain_error_line) core::ConsoleRaw("Error: " + pred.error().message + "\n");
    res.body = pred.error().message;
    core::Err(std::string(kind->predict_error) + pred.error().message);
    return;
  }
  if (!std::isfinite(*pred)) {
    // JSON has no NaN or infinity: say so instead of answering nothing.
    core::Err("hyperpredict Prediction is not a finite number for " + algo);
    res.body = "{Error: the prediction of " + algo + " is not a finite number - check the inputs and the min-max text}";
    return;
  }
  WriteAnswer(res, h, algo, kind->classifier, *pred, ymean, ystd);
  // Only answers that reached the reply are counted.
  metrics::CountPrediction();
  if (core::DebugEnabled()) core::ConsoleRaw(res.body + "\n");
}

}  // namespace

void hyperpredict(const Request& req, Response& res) {
  core::DebugInfo("hyperpredict");
  Hyperpredict h;
  if (!BindRequest(req, res, h)) return;
  // The server is marked busy only after the request has bound and its path has been admitted.
  SetBusy();
  // Every stop below answers 200; the body stays empty unless written.
  Reply(res, "");

  if (core::DebugEnabled()) {
    OpenInfo("hyperpredict Inputdata=", h.Inputdata);
    OpenInfo("hyperpredict Fieldnames=", h.Fieldnames);
  }
  // The inputs are unescaped a second time only while an encoded comma remains. If unescaping
  // fails, the inputs become empty.
  if (h.Inputdata.find("%2C") != std::string::npos) {
    auto again = QueryUnescape(h.Inputdata);
    h.Inputdata = again ? *again : std::string();
  }

  auto info = store::Readinfoalgohyper(h.Algokey, h.Usedeploy, h.Topicid, h.Fullpathtomodels, h.Islogistic);
  // -999 is the value YStatistics treats as "no prediction". It stays as is for classifiers.
  double ymean = -999, ystd = -999;
  // The statistics are checked before the info read's own error, so a regression with no readable
  // info stops on the statistics WARN.
  if (!YStatistics(h, info, ymean, ystd)) return;
  if (!info) {
    core::Err("hyperpredict Cannot read algo file - " + info.error().message);
    return;
  }
  Predict(res, h, *info, ymean, ystd);
}

}  // namespace http::endpoints
