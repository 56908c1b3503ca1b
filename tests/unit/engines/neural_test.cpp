/*
 * Tests the neural network engine: building a network from a Config, the forward pass,
 * back-propagated gradients, the JSON dump, the SGD solver and online trainer with their progress
 * table, splitting and shuffling examples, and the neuralavlo run layer that stores and predicts
 * from models. Build makes a network from a seed, so the same seed gives the same weights;
 * HandNetwork makes one from fixed weights whose outputs can be worked by hand. Gradient tests run
 * Forward, then ComputeDeltas, then Gradients, because each step reads what the previous one left
 * in the network. NeuralRun gives each run test a scratch working folder.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "engines/engine_dir.hpp"
#include "core/atomic_file.hpp"
#include "core/numfmt.hpp"
#include "engines/neural/network.hpp"
#include "engines/neural/neuralavlo.hpp"
#include "engines/neural/training.hpp"
#include "store/envelope.hpp"

namespace {

using engines::deep::ActivationType;
using engines::deep::LossType;
using engines::deep::Mode;
namespace tr = engines::deep::training;

// Initial weights are drawn from NewNormal with the given Rng. NewNeural may replace unset
// choices, such as LossType::None, with defaults for the mode, as the structure tests check.
engines::deep::Neural Build(int inputs, std::vector<int> layout, ActivationType act, Mode mode, LossType loss, bool bias,
                   std::uint64_t seed) {
  core::Rng rng(seed);
  engines::deep::Config c;
  c.Inputs = inputs;
  c.Layout = std::move(layout);
  c.Activation = act;
  c.mode = mode;
  c.Loss = loss;
  c.Bias = bias;
  c.Weight = engines::deep::NewNormal(1, 0, rng);
  auto n = engines::deep::Neural::NewNeural(std::move(c), rng);
  EXPECT_TRUE(n.has_value());
  return std::move(*n);
}

// Runs a full prediction and applies the network's configured loss over every output.
double Loss(engines::deep::Neural& n, const std::vector<double>& in, const std::vector<double>& ideal) {
  auto out = n.Predict(in);
  return engines::deep::LossF(n.config().Loss, out, ideal, out.size());
}

// The trainer's gradient (delta x synapse input) against central differences of
// the loss. Mean squared error's signal (e - t) * a is half the derivative of
// (e - t)^2 for one output; the entropy losses give the derivative itself.
TEST(NeuralBackprop, GradientsMatchFiniteDifferences) {
  struct Case {
    const char* name;
    Mode mode;
    LossType loss;
    ActivationType hidden;
    int outputs;
    // The factor is 2 for mean squared error, because its back-propagated signal is half the
    // derivative, and 1 for the entropy losses.
    double factor;  // finite difference = factor x back-propagated gradient
  };
  const Case cases[] = {
      {"regression, linear output, MSE", Mode::Regression, LossType::MeanSquared, ActivationType::Sigmoid, 1, 2.0},
      {"default, sigmoid output, MSE", Mode::Default, LossType::MeanSquared, ActivationType::Tanh, 1, 2.0},
      {"binary, sigmoid output, BinCE", Mode::Binary, LossType::BinaryCrossEntropy, ActivationType::Sigmoid, 1, 1.0},
      {"multi-class, softmax output, CE", Mode::MultiClass, LossType::CrossEntropy, ActivationType::Sigmoid, 3, 1.0},
  };
  const std::vector<double> input = {0.3, -0.7};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Three hidden layers of 3 and 2 neurons feed c.outputs outputs, with bias and seed 7, so the
    // weights are fixed for every run.
    engines::deep::Neural n = Build(2, {3, 2, c.outputs}, c.hidden, c.mode, c.loss, true, 7);
    std::vector<double> ideal(static_cast<std::size_t>(c.outputs), 0.0);
    // The regression target is 0.9, the default (sigmoid) output aims at 0.2, and the
    // classification modes aim at class 0.
    ideal[0] = c.mode == Mode::Regression ? 0.9 : 1.0;
    if (c.mode == Mode::Default) ideal[0] = 0.2;

    // ComputeDeltas reads the activations from the last Forward, so the pass must come first.
    ASSERT_TRUE(n.Forward(input));
    std::vector<std::vector<double>> deltas;
    std::vector<double> grads;
    tr::ComputeDeltas(n, ideal, deltas);
    tr::Gradients(n, deltas, grads);
    // Gradients are laid out in the same order as the loop below visits weights: layer by layer,
    // then each layer's weight vector in order.
    ASSERT_EQ(grads.size(), n.NumWeights());

    std::size_t idx = 0;
    for (auto& layer : n.layers()) {
      for (double& w : layer.weights) {
        // Each weight is nudged in place and then restored, so every probe sees the original
        // network apart from that one weight.
        const double h = 1e-6, keep = w;
        w = keep + h;
        double up = Loss(n, input, ideal);
        w = keep - h;
        double down = Loss(n, input, ideal);
        w = keep;
        double numeric = (up - down) / (2 * h);
        EXPECT_NEAR(numeric, c.factor * grads[idx], 1e-6) << "weight " << idx;
        ++idx;
      }
    }
  }
}

TEST(NeuralNetwork, StructureOfTheRegressionNetwork) {
  // [F, h, 1] in regression mode: bias on the two hidden layers, none on the output.
  engines::deep::Neural n = Build(3, {3, 4, 1}, ActivationType::Sigmoid, Mode::Regression, LossType::None, true, 1);
  const auto& L = n.layers();
  ASSERT_EQ(L.size(), 3u);
  // row counts a neuron's inputs including bias, so weights per layer are neurons times row: 3*4 +
  // 4*4 + 1*4 = 32.
  EXPECT_EQ(L[0].row, 4);  // 3 inputs + bias
  EXPECT_EQ(L[1].row, 4);  // 3 + bias
  EXPECT_EQ(L[2].row, 4);  // 4, no bias
  EXPECT_EQ(L[2].A, ActivationType::Linear);
  // LossType::None was asked for; regression fills in mean squared error.
  EXPECT_EQ(n.config().Loss, LossType::MeanSquared);
  EXPECT_EQ(n.NumWeights(), 3u * 4 + 4u * 4 + 4u);
}

// Each mode picks its own loss and output activation, and an unset hidden activation becomes
// Sigmoid.
TEST(NeuralNetwork, DefaultsFollowTheMode) {
  struct Case {
    Mode mode;
    LossType loss;
    ActivationType out;
  };
  const Case cases[] = {{Mode::MultiClass, LossType::CrossEntropy, ActivationType::Softmax},
                        {Mode::MultiLabel, LossType::CrossEntropy, ActivationType::Sigmoid},
                        {Mode::Binary, LossType::BinaryCrossEntropy, ActivationType::Sigmoid},
                        {Mode::Default, LossType::MeanSquared, ActivationType::Sigmoid}};
  for (const Case& c : cases) {
    engines::deep::Neural n = Build(1, {2, 2}, ActivationType::None, c.mode, LossType::None, false, 3);
    EXPECT_EQ(n.config().Loss, c.loss);
    EXPECT_EQ(n.config().Activation, ActivationType::Sigmoid);
    EXPECT_EQ(n.layers().back().A, c.out);
  }
}

// A hand-set network whose outputs and texts can be checked by hand.
engines::deep::Neural HandNetwork() {
  // Each neuron's weights list its inputs first and bias last. The single output weight 0.8 has no
  // bias, as the output layer is linear in regression.
  engines::deep::Dump d;
  d.config.Inputs = 2;
  d.config.Layout = {2, 1, 1};
  d.config.Activation = ActivationType::Sigmoid;
  d.config.mode = Mode::Regression;
  d.config.Loss = LossType::MeanSquared;
  d.config.Bias = true;
  d.Weights = {{{0.5, -1.2, 0.3}, {0.1, 0.9, -0.4}}, {{1.1, 0.2, 0.7}}, {{0.8}}};
  auto n = engines::deep::Neural::FromDump(d);
  EXPECT_TRUE(n.has_value());
  return std::move(*n);
}

TEST(NeuralNetwork, ForwardAndTexts) {
  engines::deep::Neural n = HandNetwork();
  auto sig = [](double x) { return 1 / (1 + std::exp(-x)); };
  // Hidden neurons on input (1,2): a from 0.5 - 2.4 + 0.3, b from 0.1 + 1.8 - 0.4; the second
  // hidden layer adds its bias of 0.7.
  double a = sig(0.5 * 1 + -1.2 * 2 + 0.3), b = sig(0.1 * 1 + 0.9 * 2 - 0.4);
  double h = sig(1.1 * a + 0.2 * b + 0.7);
  auto out = n.Predict(std::vector<double>{1, 2});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_DOUBLE_EQ(out[0], 0.8 * h);
  // String prints each neuron's weights in brackets and joins layers with commas.
  EXPECT_EQ(n.String(), "[[0.5 -1.2 0.3] [0.1 0.9 -0.4]],[[1.1 0.2 0.7]],[[0.8]]");

  // Forward checks the input length against Config.Inputs before computing anything.
  auto bad = n.Forward(std::vector<double>{1});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "Invalid input dimension - expected: 2 got: 1");
  // A wrong length keeps the values of the last good pass.
  EXPECT_DOUBLE_EQ(n.Predict(std::vector<double>{1})[0], 0.8 * h);
  // A network that never completed a pass answers 0.
  EXPECT_EQ(HandNetwork().Predict(std::vector<double>{1})[0], 0.0);
}

TEST(NeuralNetwork, DumpRoundTrip) {
  engines::deep::Neural hand = HandNetwork();
  auto json = hand.Marshal();
  ASSERT_TRUE(json);
  // Config enums are written as integers, and weights keep the layer, neuron, weight nesting of
  // Dump.
  EXPECT_EQ(*json,
            R"({"Config":{"Inputs":2,"Layout":[2,1,1],"Activation":1,"Mode":2,"Loss":3,"Bias":true},)"
            R"("Weights":[[[0.5,-1.2,0.3],[0.1,0.9,-0.4]],[[1.1,0.2,0.7]],[[0.8]]]})");

  // Random weights test that doubles survive the text round trip exactly, not just to printed
  // precision.
  engines::deep::Neural random = Build(3, {3, 5, 1}, ActivationType::Sigmoid, Mode::Regression, LossType::None, true, 11);
  auto text = random.Marshal();
  ASSERT_TRUE(text);
  auto back = engines::deep::Neural::Unmarshal(*text);
  ASSERT_TRUE(back) << back.error().message;
  for (std::size_t l = 0; l < random.layers().size(); ++l)
    EXPECT_EQ(back->layers()[l].weights, random.layers()[l].weights);  // bit for bit
  EXPECT_EQ(back->Marshal().value(), *text);
  std::vector<double> in = {0.1, 0.5, 0.9};
  EXPECT_EQ(back->Predict(in), random.Predict(in));
}

TEST(NeuralNetwork, DumpsThatDoNotFitAreErrors) {
  // Each text must be refused: not JSON, a missing layer, a neuron with too few weights, sizes
  // that do not fit the weights, no Config, and sizes or kinds that are not whole numbers within
  // int's range.
  const char* bad[] = {
      "not json",
      R"({"Config":{"Inputs":2,"Layout":[2,1,1],"Activation":1,"Mode":2,"Loss":3,"Bias":true},"Weights":[[[0.5,-1.2,0.3],[0.1,0.9,-0.4]],[[1.1,0.2,0.7]]]})",
      R"({"Config":{"Inputs":2,"Layout":[2,1,1],"Activation":1,"Mode":2,"Loss":3,"Bias":true},"Weights":[[[0.5,-1.2],[0.1,0.9,-0.4]],[[1.1,0.2,0.7]],[[0.8]]]})",
      R"({"Config":{"Inputs":2000000000,"Layout":[1],"Activation":1,"Mode":2,"Loss":3,"Bias":true},"Weights":[[[1]]]})",
      R"({"Config":{"Inputs":1,"Layout":[1,0],"Activation":1,"Mode":2,"Loss":3,"Bias":true},"Weights":[[[1,2]],[]]})",
      R"({"Weights":[]})",
      // Sizes and kinds that are not whole numbers in int's range.
      R"({"Config":{"Inputs":2,"Layout":[1.9e76,1],"Activation":1,"Mode":2,"Loss":3,"Bias":true},"Weights":[[[1,2]]]})",
      R"({"Config":{"Inputs":4294967298,"Layout":[1],"Activation":1,"Mode":2,"Loss":3,"Bias":true},"Weights":[[[1,2]]]})",
      R"({"Config":{"Inputs":1,"Layout":[1],"Activation":1.5,"Mode":2,"Loss":3,"Bias":true},"Weights":[[[1,2]]]})",
  };
  for (const char* text : bad) EXPECT_FALSE(engines::deep::Neural::Unmarshal(text)) << text;
  // Non-finite weights cannot be written as JSON.
  engines::deep::Neural n = HandNetwork();
  // Marshal must fail rather than write a NaN, which JSON has no form for.
  n.layers()[2].weights[0] = std::nan("");
  EXPECT_FALSE(n.Marshal());
}

TEST(NeuralNetwork, SoftmaxAndActivations) {
  // Softmax depends only on differences between inputs, so e^0 : e^0 : e^ln2 gives 0.25, 0.25, 0.5
  // even though exp(1000) itself would overflow.
  auto s = engines::deep::Softmax(std::vector<double>{1000, 1000, 1000 + std::log(2.0)});
  EXPECT_NEAR(s[0], 0.25, 1e-12);
  EXPECT_NEAR(s[2], 0.5, 1e-12);
  EXPECT_DOUBLE_EQ(engines::deep::Activate(ActivationType::Tanh, -1000), -1.0);
  EXPECT_NEAR(engines::deep::Activate(ActivationType::Tanh, 0.5), std::tanh(0.5), 1e-15);
  EXPECT_EQ(engines::deep::Activate(ActivationType::ReLU, -2), 0.0);
  // ReLU's derivative at exactly 0 is taken as 0.
  EXPECT_EQ(engines::deep::ActivateDf(ActivationType::ReLU, 0), 0.0);
  EXPECT_EQ(engines::deep::LossText(LossType::BinaryCrossEntropy), "BinCE");
  // A loss value with no name gives "N/A".
  EXPECT_EQ(engines::deep::LossText(static_cast<LossType>(9)), "N/A");
}

// Update takes the weight, its gradient, the epoch and the weight's index. The rate decays as lr /
// (1 + decay * epoch), and with look-ahead it returns momentum * m - rate * g, where m is the
// newly stored moment.
TEST(NeuralTraining, SgdMomentumDecayAndLookAhead) {
  tr::SGD s;
  s.lr = 0.5;
  s.decay = 0.1;
  s.momentum = 0.9;
  s.nesterov = true;
  s.Init(2);
  // rate = 0.5 / (1 + 0.1 * 4) ; applied twice: m = -r g, then m = 0.9 m - r g.
  double r = 0.5 / 1.4, g = 2;
  double m1 = 0.9 * (0.9 * 0 - r * g) - r * g;
  EXPECT_DOUBLE_EQ(s.Update(0, g, 4, 1), m1);
  EXPECT_DOUBLE_EQ(s.Update(0, g, 4, 1), 0.9 * (0.9 * m1 - r * g) - r * g);
  // Both updates used index 1, so index 0's moment was never touched.
  EXPECT_EQ(s.moments[0], 0.0);
  s.nesterov = false;
  // Init resets the moments, so the first plain update is just -rate * g.
  s.Init(1);
  EXPECT_DOUBLE_EQ(s.Update(0, g, 4, 0), -r * g);
}

TEST(NeuralTraining, TrainingLowersTheLossAndPrintsTheTable) {
  core::Rng rng(5);
  tr::Examples train, validation;
  for (int i = 0; i < 40; ++i) {
    // Points of y = 2x + 1 on [0,1); every fourth one (i % 4 == 0) goes to validation, giving 30
    // training and 10 validation examples.
    double x = i / 40.0;
    (i % 4 ? train : validation).push_back({{x}, {2 * x + 1}});
  }
  engines::deep::Neural n = Build(1, {1, 3, 1}, ActivationType::Sigmoid, Mode::Regression, LossType::None, true, 9);
  auto loss = [&] {
    std::vector<double> e, t;
    for (auto& ex : validation) e.push_back(n.Predict(ex.Input)[0]), t.push_back(ex.Response[0]);
    return engines::deep::LossF(LossType::MeanSquared, e, t, 1);
  };
  double before = loss();
  std::string printed;
  tr::SGD s;
  s.lr = 0.05;
  s.momentum = 0.5;
  s.nesterov = true;
  // The trainer reports every 50 epochs through the callback, so 100 epochs give two data rows
  // under the header.
  tr::OnlineTrainer t(s, 50, [&](std::string_view text) { printed += text; });
  t.Train(n, train, validation, 100, rng);
  EXPECT_LT(loss(), before / 10);
  // Training sets up one solver moment per weight.
  EXPECT_EQ(t.solver().moments.size(), n.NumWeights());

  std::istringstream lines(printed);
  std::string l1, l2, l3, l4, l5;
  std::getline(lines, l1), std::getline(lines, l2), std::getline(lines, l3), std::getline(lines, l4);
  EXPECT_FALSE(std::getline(lines, l5));
  // Each column is padded to 16 characters, so three columns make 48.
  EXPECT_EQ(l1, "Epochs          Elapsed         Loss (MSE)      ");
  EXPECT_EQ(l2, "---             ---             ---             ");
  EXPECT_EQ(l3.substr(0, 16), "50              ");
  EXPECT_EQ(l4.substr(0, 16), "100             ");
  EXPECT_EQ(l4.size(), 48u);
}

// The trainer's weight updates are SGD::Update applied to each weight's
// gradient in update order, to the last bit, with and without the look-ahead.
TEST(NeuralTraining, TrainerStepsEqualPerWeightSolverUpdates) {
  // The trainer must equal a hand-written loop: shuffle each epoch with an identically seeded Rng,
  // then for each example run Forward, ComputeDeltas and Gradients, and add SGD::Update to each
  // weight.
  for (const bool nesterov : {true, false}) {
    tr::Examples train;
    for (int i = 0; i < 24; ++i) {
      const double a = i / 24.0, b = (i * 7 % 24) / 24.0;
      train.push_back({{a, b, a * b}, {3 * a - b + 0.5}});
    }
    tr::SGD s;
    s.lr = 0.3;
    s.decay = 0.05;
    s.momentum = 0.7;
    s.nesterov = nesterov;
    engines::deep::Neural trained = Build(3, {3, 4, 1}, ActivationType::Sigmoid, Mode::Regression, LossType::None, true, 4);
    engines::deep::Neural ref = trained;
    tr::Examples shuffled = train;
    core::Rng rng1(8), rng2(8);
    // An interval of 0 with no printer and empty validation lets training run without any report.
    tr::OnlineTrainer t(s, 0);
    t.Train(trained, train, {}, 3, rng1);

    tr::SGD rs = s;
    rs.Init(ref.NumWeights());
    std::vector<std::vector<double>> deltas(ref.layers().size());
    std::vector<double> grads;
    for (int epoch = 1; epoch <= 3; ++epoch) {
      tr::Shuffle(shuffled, rng2);
      for (const auto& e : shuffled) {
        ASSERT_TRUE(ref.Forward(e.Input));
        tr::ComputeDeltas(ref, e.Response, deltas);
        tr::Gradients(ref, deltas, grads);
        std::size_t idx = 0;
        for (auto& layer : ref.layers()) {
          for (double& w : layer.weights) {
            // Epochs count from 1 and the index is the weight's flat position, matching how the
            // trainer numbers moments and decays the rate.
            w += rs.Update(w, grads[idx], epoch, idx);
            ++idx;
          }
        }
      }
    }
    for (std::size_t l = 0; l < ref.layers().size(); ++l) {
      const auto& a = trained.layers()[l].weights;
      const auto& b = ref.layers()[l].weights;
      ASSERT_EQ(a.size(), b.size());
      // Exact equality: any change in order of updates or arithmetic would show up here.
      for (std::size_t i = 0; i < a.size(); ++i) EXPECT_EQ(a[i], b[i]) << "layer " << l << " weight " << i;
    }
  }
}

TEST(NeuralTraining, SplitAndShuffle) {
  core::Rng rng(3);
  tr::Examples ex;
  for (int i = 0; i < 1000; ++i) ex.push_back({{static_cast<double>(i)}, {0}});
  // Split sends each example to the first part with probability 0.75 and keeps the original order
  // in both parts.
  auto [a, b] = tr::Split(ex, 0.75, rng);
  EXPECT_EQ(a.size() + b.size(), 1000u);
  EXPECT_NEAR(static_cast<double>(a.size()), 750, 60);
  for (std::size_t i = 1; i < a.size(); ++i) EXPECT_LT(a[i - 1].Input[0], a[i].Input[0]);  // order kept
  // Shuffle must be a permutation that moves nearly every element; more than 900 of 1000 must
  // leave their index.
  tr::Shuffle(ex, rng);
  std::vector<bool> seen(1000);
  int moved = 0;
  for (std::size_t i = 0; i < ex.size(); ++i) {
    seen[static_cast<std::size_t>(ex[i].Input[0])] = true;
    moved += ex[i].Input[0] != static_cast<double>(i);
  }
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 1000);
  EXPECT_GT(moved, 900);
}

TEST(NeuralTraining, DurationAndTable) {
  using std::chrono::nanoseconds;
  struct Case {
    long long ns;
    const char* text;
  };
  // Durations under a second use the largest fitting unit with a fraction, for example 2500000 ns
  // as 2.5ms; longer ones are split into hours, minutes and seconds.
  const Case cases[] = {{0, "0s"},           {999, "999ns"},          {1500, "1.5\xC2\xB5s"},
                        {2500000, "2.5ms"},  {1520000000, "1.52s"},   {60000000000, "1m0s"},
                        {3723000000000, "1h2m3s"}};
  for (const Case& c : cases) EXPECT_EQ(tr::DurationText(nanoseconds(c.ns)), c.text);

  std::string out;
  // Each column is as wide as its longest cell plus 3, but never narrower than 16. The first
  // column stays 16, and the 16-character cell makes the second column 19. The last cell of each
  // row is not padded. Flush writes the buffered rows.
  tr::TabTable t(16, 3, [&](std::string_view s) { out += s; });
  t.Write("a\tbbbbbbbbbbbbbbbb\tc\n1\t2\t\n");
  t.Flush();
  EXPECT_EQ(out, std::string("a") + std::string(15, ' ') + "bbbbbbbbbbbbbbbb   c\n1" + std::string(15, ' ') + "2" +
                     std::string(18, ' ') + "\n");
}

TEST(NeuralParams, ParameterFileForms) {
  // A neural parameter file holds the score and six settings, the last a whole number.
  auto ok = engines::neuralavlo::ParseParams("mape,0.812\n0.5000,0.2000,0.0010,0.0100,0.0200,4");
  ASSERT_TRUE(ok);
  EXPECT_DOUBLE_EQ(ok->score, 0.812);
  EXPECT_EQ(ok->settings, (std::vector<double>{0.5, 0.2, 0.001, 0.01, 0.02, 4}));
  const char* first_training[] = {
      "",
      "mape\n0.5,0.2,0.001,0.01,0.02,4",
      "mape,abc\n0.5,0.2,0.001,0.01,0.02,4",
      "mape,0.8\n0.5,0.2,0.001,0.01,0.02",
      "mape,0.8\n0.5,0.2,0.001,0.01,0.02,-3",
      "mape,0.8",
  };
  // Each of these is treated as no usable parameter file, including a negative last setting.
  for (const char* text : first_training) EXPECT_FALSE(engines::neuralavlo::ParseParams(text)) << text;
}

// Runs inside a scratch folder with its own settings file.
class NeuralRun : public ::testing::Test {
 protected:
  // A folder named after the process id keeps parallel test processes from sharing files.
  void SetUp() override {
    old_ = std::filesystem::current_path();
    dir_ = std::filesystem::temp_directory_path() / ("avlo_nn_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    std::filesystem::current_path(dir_);
    // The run and predict calls below work inside this folder with this settings file.
    std::ofstream("avlo.env") << "MODELPASSPHRASE=unit-test-pass\n";
  }
  void TearDown() override {
    // The working directory is restored before the folder is removed, so the process is never left
    // inside a deleted directory.
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path old_, dir_;
};

TEST_F(NeuralRun, BetterTrainingStoresModelAndParametersThenPredicts) {
  engines::neuralavlo::Rows x, xtest;
  std::vector<double> y, ytest;
  for (int i = 0; i < 60; ++i) {
    // Sixty points on a grid, every fourth held out for testing (15 rows), with the smooth target
    // 1 + a + 0.5b.
    double a = (i % 10) / 10.0, b = (i / 10) / 6.0;
    (i % 4 == 3 ? xtest : x).push_back({a, b});
    (i % 4 == 3 ? ytest : y).push_back(1 + a + 0.5 * b);
  }
  // A remembered score with no model file is a first training.
  std::filesystem::create_directories("models");
  // A parameter file with a remembered 0.900 but no model file: the run must still train and store
  // as if first.
  ASSERT_TRUE(core::WriteFileAtomic("models/sales_jsonnn_.param",
                                    "mape,0.900\n0.1000,0.5000,0.0010,0.0100,0.0200,3", 0666));
  // Copied into each training and back, so successive trainings draw new values.
  core::Rng rng(21);  // carried from run to run
  auto train = [&](int runs) {
    enginetest::Training t(x, y, xtest, ytest, "models", runs);
    t.in.rng = rng;
    auto r = engines::neuralavlo::Run(t.in);
    rng = t.in.rng;
    return r;
  };
  auto r = train(3);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->pkey, "sales_jsonnn");
  // The score is higher-is-better, as the later checks compare with greater-or-equal.
  ASSERT_GT(r->mape, 0.5);  // a usable fit on this smooth target
  EXPECT_LE(r->mape, 1.0);

  // The new network's score and settings: "%.4f" rates, a whole width.
  auto param = core::ReadFile("models/sales_jsonnn_.param");
  ASSERT_TRUE(param);
  const std::string head = "mape," + core::FormatFixed(r->mape, 3) + "\n";
  ASSERT_EQ(param->substr(0, head.size()), head);
  const std::string settings = param->substr(head.size());
  // Five rates printed with four decimals, then the whole-number width.
  EXPECT_TRUE(std::regex_match(settings, std::regex(R"((\d+\.\d{4},){5}\d+)"))) << settings;
  EXPECT_NE(settings, "0.1000,0.5000,0.0010,0.0100,0.0200,3");
  auto stored = engines::neuralavlo::readModel("models/sales_jsonnn");
  ASSERT_TRUE(stored);
  // The returned params text is the stored network's String, so what is reported matches the file.
  EXPECT_EQ(stored->String(), r->params);

  // The stored network answers a prediction exactly as the returned weights say.
  engines::deep::Neural copy = *stored;
  double expect = copy.Predict(xtest[0])[0];
  std::string in = core::FormatPlain(xtest[0][0]) + "," + core::FormatPlain(xtest[0][1]);
  auto p = engines::neuralavlo::PredictHyper(enginetest::Ask("sales_jsonnn", in, 0, "models", "", "", 0).args);
  ASSERT_TRUE(p);
  EXPECT_DOUBLE_EQ(*p, expect);
  // A wrong input count does not run the network: the fresh network answers 0.
  auto zero = engines::neuralavlo::PredictHyper(enginetest::Ask("sales_jsonnn", "0.5", 0, "models", "", "", 0).args);
  ASSERT_TRUE(zero);
  EXPECT_EQ(*zero, 0.0);
  EXPECT_FALSE(engines::neuralavlo::PredictHyper(enginetest::Ask("missing_jsonnn", "0.5", 0, "models", "", "", 0).args));

  // Later trainings re-score the stored network on the test rows, whatever the
  // parameter file remembers: the result never scores below it, and what is
  // reported is the network in the model file.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    auto before = core::ReadFile("models/sales_jsonnn").value();
    auto before_param = core::ReadFile("models/sales_jsonnn_.param").value();
    const std::string settings = before_param.substr(before_param.find('\n') + 1);
    // A remembered -0.500 makes any new network look better, so only the re-score of the stored
    // model can keep it.
    ASSERT_TRUE(core::WriteFileAtomic("models/sales_jsonnn_.param", "mape,-0.500\n" + settings, 0666));
    engines::deep::Neural old = *engines::neuralavlo::readModel("models/sales_jsonnn");
    engines::deep::training::Examples test;
    for (std::size_t j = 0; j < xtest.size(); ++j) test.push_back({xtest[j], {ytest[j]}});
    const auto acc = engines::neuralavlo::Predict(test, old, ytest, 0.8);
    // The stored network's score is the mean of accuracy, mean MAPE and MAPE spread on the test
    // rows.
    const double old_score = (acc.accuracy + acc.mapemean + acc.mapestd) / 3;
    auto again = train(2);
    ASSERT_TRUE(again);
    EXPECT_GE(again->mape, old_score);
    EXPECT_EQ(engines::neuralavlo::readModel("models/sales_jsonnn")->String(), again->params);
    const std::string now_param = core::ReadFile("models/sales_jsonnn_.param").value();
    // On a tie nothing is written: the model file is unchanged and the parameter file keeps the
    // injected -0.500.
    if (again->mape == old_score) {
      EXPECT_EQ(core::ReadFile("models/sales_jsonnn").value(), before);
      EXPECT_EQ(now_param, "mape,-0.500\n" + settings);
    } else {
      const std::string head = "mape," + core::FormatFixed(again->mape, 3) + "\n";
      EXPECT_EQ(now_param.substr(0, head.size()), head);
    }
  }
}

TEST_F(NeuralRun, ConstantPredictionsAreNeverStored) {
  // Every test input is the same row: every prediction is the same.
  engines::neuralavlo::Rows x = {{0.1}, {0.2}, {0.3}, {0.4}}, xt = {{0.5}, {0.5}, {0.5}, {0.5}};
  std::vector<double> y = {1, 2, 3, 4};
  auto r = engines::neuralavlo::Run(enginetest::Training(x, y, xt, y, "models", 2, 2, "flat.csv").in);
  ASSERT_TRUE(r);
  EXPECT_LT(r->mape, -1e9);
  EXPECT_FALSE(std::filesystem::exists("models/flat_jsonnn"));
  EXPECT_FALSE(std::filesystem::exists("models/flat_jsonnn_.param"));
}

TEST_F(NeuralRun, UnusableInputsAreOrderlyErrors) {
  engines::neuralavlo::Rows x = {{0.1}, {0.2}};
  std::vector<double> y = {1, 2};
  // Empty training rows, one label for two rows, and zero training runs must each return an error
  // instead of training.
  EXPECT_FALSE(engines::neuralavlo::Run(enginetest::Training({}, {}, x, y, "models", 2, 2, "a.csv").in));
  EXPECT_FALSE(engines::neuralavlo::Run(enginetest::Training(x, {1}, x, y, "models", 2, 2, "a.csv").in));
  EXPECT_FALSE(engines::neuralavlo::Run(enginetest::Training(x, y, x, y, "models", 0, 2, "a.csv").in));
}

}  // namespace
