/*
 * Checks the engine registry against fixed tables. It covers which kind each lookup path picks for
 * a model key, and the fields and lookups of every registered kind. It also covers how an opt-in
 * setting string enables kinds, and how a comma-separated kinds request or the AVLO_KINDS and
 * AVLO_EXTRAKINDS variables become an ordered KindChoice. Each table row runs under SCOPED_TRACE,
 * so a failure names its key or text. Tests that read the environment set it through ScopedEnv,
 * which writes the empty string back when its scope ends.
 */
#include "engines/registry.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/settings.hpp"

namespace {

// Turns a lookup result into a comparable string, mapping a null result (no kind matched) to
// "none" so the tables can expect absence.
std::string NameOf(const engines::Kind* k) { return k ? std::string(k->name) : "none"; }

// Each path keeps its own order and its own rule for keys that match no suffix.
TEST(Registry, SuffixOrdersPerPath) {
  // One row per key: the kind name each of the four lookup paths should return, or "none" where it
  // should return null.
  struct Case {
    const char* key;
    const char* test_rows_one, *test_rows_many, *hyperpredict, *optimizer;
  };
  // The paths search suffixes in different orders: for a_jsonlrg_jsonnn the test-rows and
  // optimizer paths pick nn while hyperpredict picks linreg; s_jsonxyz shows the fallbacks differ,
  // xp for one test row and nothing for several.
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
    // Counts 1 and 3 reach the single-row and multi-row cases of ForTestRows; in the table they
    // differ only where one row falls back to xp and several rows find none.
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
    // A kind must be what both lookups return for its own name and suffix, so no two kinds can
    // share a name or a suffix without failing here.
    EXPECT_EQ(engines::FindByName(k.name), &k);
    EXPECT_EQ(engines::FindBySuffix(k.suffix), &k);
    // Kinds with no run entry are not counted; the expected total below pins how many have one.
    if (k.run) ++trained;
  }
  EXPECT_EQ(trained, 6);  // five kinds and boosted trees; the classifiers train through their own path
  EXPECT_EQ(engines::FindBySuffix("_jsongb")->display2, "Gradient Boosting");
  EXPECT_TRUE(engines::FindByName("lgt")->classifier);
  EXPECT_TRUE(engines::FindByName("linreg")->constant_term);
  EXPECT_TRUE(engines::FindByName("xp")->column_form);
  // No kind is named gb, although the suffix _jsongb belongs to one (checked above through
  // FindBySuffix).
  EXPECT_EQ(engines::FindByName("gb"), nullptr);
  EXPECT_TRUE(engines::FindByName("xgc")->classifier);
}

TEST(Registry, OptInKindsFollowTheSetting) {
  const engines::Kind& xgb = *engines::FindByName("xgb");
  struct Case {
    const char* setting;
    bool on;
  };
  // Matching takes whole, case-sensitive names from a comma list with spaces trimmed: " xgboost ,
  // other" counts, "xgboosted" and "XGBOOST" do not.
  for (const Case c : {Case{"", false}, Case{"xgboost", true}, Case{" xgboost , other", true},
                       Case{"xgboosted", false}, Case{"XGBOOST", false}}) {
    SCOPED_TRACE(c.setting);
    EXPECT_EQ(engines::ExtraNamed(c.setting, xgb.extra), c.on);
  }
  // A built-in kind such as ridge is enabled with no opt-in setting.
  EXPECT_TRUE(engines::Enabled(*engines::FindByName("ridge")));
}

// The names a choice holds, in its order ("" for every kind).
std::string Names(const engines::KindChoice& c) {
  std::string out;
  // Adds a comma only once out already holds a name, so an empty choice yields "".
  for (const engines::Kind* k : c.kinds) out += (out.empty() ? "" : ",") + std::string(k->name);
  return out;
}

// Sets an environment variable for one scope and restores "" afterwards.
struct ScopedEnv {
  ScopedEnv(const char* key, const char* value) : key_(key) { core::SetEnv(key, value, true); }
  // Writes the empty string rather than any earlier value; the cases here rely on "" meaning no
  // setting.
  ~ScopedEnv() { core::SetEnv(key_, "", true); }
  std::string key_;
};

TEST(Registry, KindsOfARequest) {
  // Clears any opt-in for this test, so xgb and xgc are rejected until the variable is set further
  // down.
  ScopedEnv extra("AVLO_EXTRAKINDS", "");
  struct Case {
    const char* text;
    bool classify;
    const char* chosen;  // nullptr: an error mentioning `error`
    const char* error;
  } cases[] = {
      {"", false, "", nullptr},
      {" , ,", false, "", nullptr},
      {"linreg,ridge", false, "linreg,ridge", nullptr},
      {" ridge , linreg ", false, "ridge,linreg", nullptr},
      {"ridge,ridge,linreg,ridge", false, "ridge,linreg", nullptr},
      {"linreg,,nn,", false, "linreg,nn", nullptr},
      {"xp,lingradient,nn,ridge,linreg", false, "xp,lingradient,nn,ridge,linreg", nullptr},
      {"lgt", true, "lgt", nullptr},
      {"forest", false, nullptr, "\"forest\" is not a model kind"},
      {"linreg,LINREG", false, nullptr, "\"LINREG\" is not a model kind"},
      {"gb", false, nullptr, "\"gb\" is not a model kind"},
      {"lgt", false, nullptr, "\"lgt\" is not a kind a training without classify=1 trains"},
      {"linreg,xgc", false, nullptr, "\"xgc\" is not a kind a training without classify=1 trains"},
      {"linreg", true, nullptr, "\"linreg\" is not a kind a training with classify=1 trains"},
      {"xgb", false, nullptr, "\"xgb\" trains only when AVLO_EXTRAKINDS names xgboost"},
      {"xgc", true, nullptr, "\"xgc\" trains only when AVLO_EXTRAKINDS names xgboost"},
  };
  // Duplicates keep their first position ("ridge,ridge,linreg,ridge" gives "ridge,linreg"), empty
  // items and blanks are dropped, and names are case-sensitive, so "LINREG" is an error.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text) + (c.classify ? " classify" : ""));
    auto r = engines::ParseKinds(c.text, c.classify);
    if (c.chosen) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(Names(*r), c.chosen);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
    // Every error message starts with "kinds: ", checked by rfind at position 0.
    EXPECT_EQ(r.error().message.rfind("kinds: ", 0), 0u);
  }
  // The error lists what the path knows.
  auto unknown = engines::ParseKinds("forest", false);
  // The list of known kinds names xgb together with its opt-in condition, even while the variable
  // is empty.
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().message.find("linreg, lingradient, nn, xp, ridge, xgb (with AVLO_EXTRAKINDS=xgboost)"),
            std::string::npos);

  // With the opt-in set, xgb is accepted and keeps its place before linreg.
  ScopedEnv on("AVLO_EXTRAKINDS", "xgboost");
  auto trees = engines::ParseKinds("xgb,linreg", false);
  ASSERT_TRUE(trees);
  EXPECT_EQ(Names(*trees), "xgb,linreg");
  EXPECT_TRUE(trees->Includes(*engines::FindByName("linreg")));
  EXPECT_FALSE(trees->Includes(*engines::FindByName("ridge")));
  // A default KindChoice holds no names and includes every kind, so an empty choice means no
  // restriction.
  EXPECT_TRUE(engines::KindChoice{}.Includes(*engines::FindByName("ridge")));
}

// The setting gives each path the names of its own kinds it holds.
TEST(Registry, KindsSettingPerPath) {
  // Each path lists its names in a fixed order, not the setting's order ("ridge, linreg" yields
  // "linreg,ridge"). Unknown names such as forest are skipped, and xgb and xgc appear only when
  // AVLO_EXTRAKINDS names xgboost.
  struct Case {
    const char* setting;
    const char* extra;
    const char* regression;
    const char* classifier;
  } cases[] = {
      {"", "", "", ""},
      {"ridge, linreg", "", "linreg,ridge", ""},
      {"linreg,lgt,forest", "", "linreg", "lgt"},
      {"xgb,xgc", "", "", ""},
      {"xgb,xgc,nn", "xgboost", "nn,xgb", "xgc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    ScopedEnv kinds("AVLO_KINDS", c.setting);
    ScopedEnv extra("AVLO_EXTRAKINDS", c.extra);
    // false asks for regression kinds and true for classifier kinds; a name that belongs to the
    // other path is left out, as lgt is for regression.
    EXPECT_EQ(Names(engines::KindsSetting(false)), c.regression);
    EXPECT_EQ(Names(engines::KindsSetting(true)), c.classifier);
  }
}

}  // namespace
