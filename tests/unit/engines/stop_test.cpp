// The stop flag of a training in every kind: a flag raised before the run
// leaves the kind without a candidate (skipped, nothing written); a flag that
// lets exactly one candidate finish keeps that candidate, the very one a
// training of one candidate finds; and the loops inside a fit (epochs,
// boosting rounds) end once it is raised.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engines/boosted/boosted.hpp"
#include "engines/boosted/booster.hpp"
#include "engines/logistic/logisticregression.hpp"
#include "engines/neural/training.hpp"
#include "engines/registry.hpp"
#include "engine_dir.hpp"

namespace {

using Rows = std::vector<std::vector<double>>;

// Files in a folder whose names start with prefix.
int FilesOf(const std::string& folder, const std::string& prefix) {
  // Matches a name only where the prefix sits at position 0, and counts every entry in the folder,
  // not only regular files.
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    if (e.path().filename().string().rfind(prefix, 0) == 0) ++n;
  return n;
}

class StopFlag : public enginetest::EngineDir {
 protected:
  // 60 rows of three inputs: 45 to train on, 15 to test.
  void SetUp() override {
    // Base setup runs first so that Models() exists before the "one" subfolder is created.
    EngineDir::SetUp();
    const enginetest::Data d = enginetest::MakeData(60, {2, -1, 0.5}, 1, 0.1, 17);
    // A fixed 45/15 split, so every run of every kind sees the same rows.
    xtrain_.assign(d.x.begin(), d.x.begin() + 45);
    ytrain_.assign(d.y.begin(), d.y.begin() + 45);
    xtest_.assign(d.x.begin() + 45, d.x.end());
    ytest_.assign(d.y.begin() + 45, d.y.end());
    // The "one" folder keeps the reference run's files apart from the stopped run's, so their file
    // counts can be compared.
    std::filesystem::create_directories(Models() + "/one");
  }
  engines::EngineOutcome Train(const engines::Kind& k, const std::string& folder, int modelruns,
                               const core::StopToken& stop) {
    enginetest::Training t(xtrain_, ytrain_, xtest_, ytest_, folder, modelruns, 5);
    t.in.stop = stop;
    // Stdout is captured and dropped to keep the engines' printing out of the test log; the
    // capture ends before the result is returned.
    testing::internal::CaptureStdout();
    auto r = k.run(t.in);
    testing::internal::GetCapturedStdout();
    return r;
  }
  Rows xtrain_, xtest_;
  std::vector<double> ytrain_, ytest_;
};

TEST_F(StopFlag, EveryRegressionKind) {
  for (const engines::Kind& k : engines::Kinds()) {
    if (!k.run) continue;
    SCOPED_TRACE(std::string(k.name));
    const std::string key = "sales" + std::string(k.suffix);

    // A flag raised before the run must fail with kNoCandidateInTime in the message and leave no
    // file named with the model key.
    const core::StopToken raised = core::StopToken::Manual();
    raised.Raise();
    auto skipped = Train(k, Models(), 3, raised);
    ASSERT_FALSE(skipped);
    EXPECT_NE(skipped.error().message.find(engines::kNoCandidateInTime), std::string::npos)
        << skipped.error().message;
    EXPECT_EQ(FilesOf(Models(), key), 0);

    const core::StopToken one = core::StopToken::Manual();
    // RaiseAfterCandidates(1) lets one of the three requested candidates finish.
    one.RaiseAfterCandidates(1);
    auto cut = Train(k, Models(), 3, one);
    // Reference: a one-candidate run with a default token, in its own folder.
    auto alone = Train(k, Models() + "/one", 1, {});
    ASSERT_TRUE(cut) << cut.error().message;
    ASSERT_TRUE(alone) << alone.error().message;
    EXPECT_EQ(cut->pkey, key);
    // Equal parameters and scores show the stopped run kept the same candidate a single-candidate
    // run finds.
    EXPECT_EQ(cut->params, alone->params);
    EXPECT_EQ(cut->mape, alone->mape);
    EXPECT_EQ(cut->mapemean, alone->mapemean);
    EXPECT_EQ(cut->mapestd, alone->mapestd);
    // Both runs leave the same number of files for the key.
    EXPECT_EQ(FilesOf(Models(), key), FilesOf(Models() + "/one", key));
  }
}

TEST_F(StopFlag, EveryClassifierKind) {
  Rows x, xt;
  std::vector<double> y, yt;
  enginetest::Separable(x, y, 80, 0);
  enginetest::Separable(xt, yt, 30, 0.01);
  // One run of the logistic kind (lgt) or the boosted classifier (xgc): its
  // model key and score.
  auto train = [&](bool trees, const std::string& folder, int modelruns, const core::StopToken& stop)
      -> core::Result<std::pair<std::string, double>> {
    Rows xtrain = x, xtest = xt;  // the logistic kind rescales its rows in place
    // Designated initializers must follow the member order of ClassifierInput.
    engines::ClassifierInput in{.XTrain = xtrain,
                                .YTrain = y,
                                .XTest = xtest,
                                .YTest = yt,
                                .filename = "/data/churn.csv",
                                .modelruns = modelruns,
                                .modelsfolder = folder,
                                .rng = core::Rng(5),
                                .stop = stop};
    testing::internal::CaptureStdout();
    core::Result<std::pair<std::string, double>> out;
    // Both branches reduce the result to its key and accuracy, so one lambda serves both kinds.
    if (trees) {
      auto r = engines::boosted::RunClassifier(in);
      out = r ? core::Result<std::pair<std::string, double>>(std::make_pair(r->pkey, r->accuracy))
              : std::unexpected(r.error());
    } else {
      auto r = engines::logisticregression::Run(in);
      out = r ? core::Result<std::pair<std::string, double>>(std::make_pair(r->pkey, r->accuracy))
              : std::unexpected(r.error());
    }
    testing::internal::GetCapturedStdout();
    return out;
  };
  for (const bool trees : {false, true}) {
    SCOPED_TRACE(trees ? "xgc" : "lgt");
    const std::string key = trees ? "churn_jsonxgc" : "churn_jsonlgt";
    const core::StopToken raised = core::StopToken::Manual();
    raised.Raise();
    auto skipped = train(trees, Models(), 3, raised);
    ASSERT_FALSE(skipped);
    // Here the message must equal kNoCandidateInTime exactly, stricter than the substring check
    // for regression kinds.
    EXPECT_EQ(skipped.error().message, engines::kNoCandidateInTime);
    EXPECT_EQ(FilesOf(Models(), key), 0);

    const core::StopToken one = core::StopToken::Manual();
    one.RaiseAfterCandidates(1);
    auto cut = train(trees, Models(), 3, one);
    auto alone = train(trees, Models() + "/one", 1, {});
    ASSERT_TRUE(cut) << cut.error().message;
    ASSERT_TRUE(alone) << alone.error().message;
    EXPECT_EQ(cut->first, key);
    EXPECT_EQ(cut->second, alone->second);
    EXPECT_EQ(FilesOf(Models(), key), FilesOf(Models() + "/one", key));
    // At least one file shows the stopped run saved its model.
    EXPECT_GE(FilesOf(Models(), key), 1);
  }
}

// Inside a fit: no epoch starts once the flag is raised.
TEST(StopFlagInside, NeuralEpochs) {
  core::Rng rng(3);
  engines::deep::Config c;
  c.Inputs = 2;
  c.Layout = {2, 3, 1};
  c.Activation = engines::deep::ActivationType::Sigmoid;
  c.mode = engines::deep::Mode::Regression;
  c.Weight = engines::deep::NewNormal(1, 0, rng);
  c.Bias = true;
  auto net = engines::deep::Neural::NewNeural(std::move(c), rng);
  ASSERT_TRUE(net);
  engines::deep::training::Examples train;
  for (int i = 0; i < 20; ++i) train.push_back({{i / 20.0, (i % 3) / 3.0}, {i / 10.0}});
  engines::deep::training::SGD s;
  s.lr = 0.3;

  // A copy of the network before training, for a layer-by-layer weight comparison.
  const engines::deep::Neural before = *net;
  const core::StopToken raised = core::StopToken::Manual();
  raised.Raise();
  // With the flag already raised, 50 epochs leave every layer's weights unchanged.
  engines::deep::training::OnlineTrainer(s, 0).Train(*net, train, {}, 50, rng, raised);
  for (std::size_t l = 0; l < net->layers().size(); ++l)
    EXPECT_EQ(net->layers()[l].weights, before.layers()[l].weights);

  // A fresh token lets 5 epochs run and change the first layer, so the unchanged weights above
  // come from the flag and not from a trainer that does nothing.
  engines::deep::training::OnlineTrainer(s, 0).Train(*net, train, {}, 5, rng, core::StopToken::Manual());
  EXPECT_NE(net->layers()[0].weights, before.layers()[0].weights);
}

// Inside a fit: no boosting round starts once the flag is raised.
TEST(StopFlagInside, BoostingRounds) {
  std::vector<float> x, y;
  // Two inputs per row, stored row-major in one vector; the target is 3 times the first minus the
  // second.
  for (int i = 0; i < 200; ++i) {
    x.push_back(static_cast<float>(i % 17) / 17);
    x.push_back(static_cast<float>(i % 5) / 5);
    y.push_back(3 * x[x.size() - 2] - x.back());
  }
  // Views the flat vector as 200 rows by 2 columns.
  const engines::boosted::Dense dense{x, 200, 2};
  engines::boosted::TreeSettings s;
  s.max_rounds = 30;
  s.stop = core::StopToken::Manual();
  s.stop.Raise();
  // A raised flag still gives a successful booster, one with zero rounds.
  auto none = engines::boosted::Booster::Train(dense, y, {}, {}, s, 1, 1);
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_EQ(none->Rounds(), 0);
  // A default token lets all 30 rounds of max_rounds run.
  s.stop = {};
  auto all = engines::boosted::Booster::Train(dense, y, {}, {}, s, 1, 1);
  ASSERT_TRUE(all) << all.error().message;
  EXPECT_EQ(all->Rounds(), 30);
}

}  // namespace
