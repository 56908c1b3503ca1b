#include "engines/registry.hpp"

#include <gtest/gtest.h>

namespace {

std::string NameOf(const engines::Kind* k) { return k ? std::string(k->name) : "none"; }

// Each path keeps its own order and its own rule for keys that match no suffix.
TEST(Registry, SuffixOrdersPerPath) {
  struct Case {
    const char* key;
    const char* test_rows_one, *test_rows_many, *hyperpredict, *optimizer;
  };
  const Case cases[] = {
      {"s_jsonlrg", "linreg", "linreg", "linreg", "linreg"},
      {"s_jsonrdg", "ridge", "ridge", "ridge", "ridge"},
      {"s_jsonlgr", "lingradient", "lingradient", "lingradient", "lingradient"},
      {"s_jsonnn", "nn", "nn", "nn", "nn"},
      {"s_jsongp", "xp", "xp", "xp", "xp"},
      {"s_jsongb", "xp", "xp", "xp", "xp"},
      {"s_jsonlgt", "xp", "none", "lgt", "lgt"},
      {"s_jsonxyz", "xp", "none", "none", "none"},
      // Keys holding two suffixes: the orders differ.
      {"a_jsonlrg_jsonnn", "nn", "nn", "linreg", "nn"},
      {"a_jsonrdg_jsonlrg", "ridge", "ridge", "linreg", "ridge"},
      {"a_jsonlgt_jsonlrg", "linreg", "linreg", "lgt", "lgt"},
      {"a_jsongp_jsonlgr", "lingradient", "lingradient", "xp", "xp"},
      // Opt-in kinds come after every built-in suffix.
      {"s_jsonxgb", "xgb", "xgb", "xgb", "xgb"},
      {"s_jsonxgc", "xp", "none", "xgc", "xgc"},
      {"a_jsonxgb_jsonlrg", "linreg", "linreg", "linreg", "linreg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(NameOf(engines::ForTestRows(c.key, 1)), c.test_rows_one);
    EXPECT_EQ(NameOf(engines::ForTestRows(c.key, 3)), c.test_rows_many);
    EXPECT_EQ(NameOf(engines::ForHyperpredict(c.key)), c.hyperpredict);
    EXPECT_EQ(NameOf(engines::ForOptimizer(c.key)), c.optimizer);
  }
}

TEST(Registry, KindsAndTheirEntries) {
  int trained = 0;
  for (const auto& k : engines::Kinds()) {
    SCOPED_TRACE(std::string(k.name));
    EXPECT_NE(k.predict, nullptr);
    EXPECT_EQ(engines::FindByName(k.name), &k);
    EXPECT_EQ(engines::FindBySuffix(k.suffix), &k);
    if (k.run) ++trained;
  }
  EXPECT_EQ(trained, 6);  // five kinds and boosted trees; the classifiers train through their own path
  EXPECT_EQ(engines::FindBySuffix("_jsongb")->display2, "Gradient Boosting");
  EXPECT_TRUE(engines::FindByName("lgt")->classifier);
  EXPECT_TRUE(engines::FindByName("linreg")->constant_term);
  EXPECT_TRUE(engines::FindByName("xp")->column_form);
  EXPECT_EQ(engines::FindByName("gb"), nullptr);
  EXPECT_TRUE(engines::FindByName("xgc")->classifier);
}

TEST(Registry, OptInKindsFollowTheSetting) {
  const engines::Kind& xgb = *engines::FindByName("xgb");
  struct Case {
    const char* setting;
    bool on;
  };
  for (const Case c : {Case{"", false}, Case{"xgboost", true}, Case{" xgboost , other", true},
                       Case{"xgboosted", false}, Case{"XGBOOST", false}}) {
    SCOPED_TRACE(c.setting);
    EXPECT_EQ(engines::ExtraNamed(c.setting, xgb.extra), c.on);
  }
  EXPECT_TRUE(engines::Enabled(*engines::FindByName("ridge")));
}

}  // namespace
