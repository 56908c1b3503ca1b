/*
 * Checks how model keys and file paths are formed from a data file name, and how model files are
 * sealed and opened under the passphrase from an avlo.env file in the working directory. The
 * SealedModel fixture moves each test into a fresh temporary folder, so every relative file lands
 * there, and it restores the old directory before deleting the folder.
 */
#include "store/model_folder.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/atomic_file.hpp"
#include "core/json_depth.hpp"
#include "store/envelope.hpp"
#include "store/sealed_model.hpp"

namespace {

namespace fs = std::filesystem;

TEST(ModelFolder, Names) {
  // The key drops the folders and the text after the last dot of the file name; "dir.v2/file"
  // shows that a dot in a folder is not taken as an extension.
  EXPECT_EQ(store::ModelKey("/data/plant/sales.csv", "_jsonlrg"), "sales_jsonlrg");
  EXPECT_EQ(store::ModelKey("a.b.csv", "_jsonnn"), "a.b_jsonnn");
  EXPECT_EQ(store::ModelKey("noext", "_jsongp"), "noext_jsongp");
  EXPECT_EQ(store::ModelKey("dir.v2/file", "_jsonrdg"), "file_jsonrdg");
  EXPECT_EQ(store::ModelPath("s_jsonlrg", 0, "/m"), "/m/s_jsonlrg");
  // A nonzero second argument places the model under the deploy folder.
  EXPECT_EQ(store::ModelPath("s_jsonlrg", 7, "/m"), "/m/deploy/s_jsonlrg");
  EXPECT_EQ(store::ParamPath("/m", "s_jsonrdg"), "/m/s_jsonrdg_.param");
  EXPECT_EQ(store::YMeanPath("/m", "s_json"), "/m/s_json_.ymean");
  EXPECT_EQ(store::YStdPath("/m", "s_json"), "/m/s_json_.ystd");
  EXPECT_EQ(store::PredictionsPath("/m", "s_json"), "/m/s_json_predictions.csv");
  EXPECT_EQ(store::DeployFolder("/m"), "/m/deploy");
  EXPECT_EQ(store::InfoPath("/m", "s_json"), "/m/s_json_.info");
  EXPECT_EQ(store::InfoFallbackPath("/m", "s_json"), "/m/s_json_.infow");
}

class SealedModel : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = fs::current_path();
    dir_ = fs::temp_directory_path() / ("avlo_sealed_" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::current_path(dir_);
  }
  void TearDown() override {
    fs::current_path(old_);
    fs::remove_all(dir_);
  }
  fs::path old_, dir_;
};

TEST_F(SealedModel, SealsAndOpensUnderTheModelPassphrase) {
  std::ofstream("avlo.env") << "MODELPASSPHRASE=unit-test-pass\n";
  ASSERT_TRUE(store::SealModel("m", "1,2,3"));
  // The sealed file is the five plain bytes plus the envelope's fixed overhead.
  EXPECT_EQ(fs::file_size("m"), 5 + store::encryption::kOverhead);
  EXPECT_EQ(*store::OpenModel("m"), "1,2,3");
  // The envelope under another passphrase opens to empty content, as it answers.
  ASSERT_TRUE(store::encryption::EncryptFile("other", "1,2,3", "another-pass"));
  EXPECT_EQ(*store::OpenModel("other"), "");
  EXPECT_FALSE(store::OpenModel("missing"));
  EXPECT_EQ(store::DefaultModelsFolder(), (fs::current_path() / "models").string());
}

TEST_F(SealedModel, DeeplyNestedContentIsRefused) {
  std::ofstream("avlo.env") << "MODELPASSPHRASE=unit-test-pass\n";
  // 256 levels of nesting still open; 20000 are refused with the message below.
  const std::string ok = std::string(256, '[') + std::string(256, ']');
  ASSERT_TRUE(store::SealModel("ok", ok));
  EXPECT_EQ(*store::OpenModel("ok"), ok);
  ASSERT_TRUE(store::SealModel("deep", std::string(20000, '[') + std::string(20000, ']')));
  auto deep = store::OpenModel("deep");
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "model file deep nests deeper than 256 levels; it is not a model this server wrote");
  // Brackets inside strings do not count.
  const std::string quoted = "{\"a\":\"" + std::string(1000, '[') + "\\\"\"}";
  // The string holds 1000 brackets and an escaped quote, yet only the enclosing object counts,
  // giving nesting 1.
  EXPECT_EQ(core::JsonNesting(quoted), 1u);
  EXPECT_EQ(core::JsonNesting("0.5,1.25,-3"), 0u);
  EXPECT_EQ(core::JsonNesting("[{},[[1]]]"), 3u);
}

TEST_F(SealedModel, NoPassphraseNoModel) {
  // The env file sets no passphrase and the variable is removed from the environment, so sealing
  // fails and writes no file.
  std::ofstream("avlo.env") << "TORVADEBUG=0\n";
  ::unsetenv("MODELPASSPHRASE");
  EXPECT_FALSE(store::SealModel("m", "1,2,3"));
  EXPECT_FALSE(fs::exists("m"));
  EXPECT_FALSE(store::OpenModel("m"));
}

}  // namespace
