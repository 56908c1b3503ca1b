#pragma once
// Programs and configurations shared by the evolution library's tests and the
// evolved-program kind's tests: one known configuration with its stored JSON
// form, and programs written in their serial form.
#include <gtest/gtest.h>

#include <string>

#include "gp/xgp.hpp"

namespace gptest {

// A configuration a test controls (the stored form keeps no generator).
inline gp::xgp::GPConfig Known() {
  gp::xgp::GPConfig c;
  c.LossMetric = gp::metrics::MSE();
  c.ParsimonyCoeff = 0.00001;
  c.PolishBest = true;
  c.Funcs = "add,sub,mul,div";
  c.ConstMin = -5;
  c.ConstMax = 5;
  c.PConst = 0.25;
  c.PFull = 0.5;
  c.PLeaf = 0.3;
  c.MinHeight = 2;
  c.MaxHeight = 5;
  c.NPopulations = 1;
  c.NIndividuals = 40;
  c.NGenerations = 15;
  c.PHoistMutation = 0.1;
  c.PSubtreeMutation = 0.3;
  c.PPointMutation = 0.2;
  c.PointMutationRate = 0.25;
  c.PSubtreeCrossover = 0.4;
  return c;
}

// Known() as the parameter file's JSON line.
inline constexpr const char* kKnownJson =
    R"({"LossMetric":null,"EvalMetric":null,"ParsimonyCoeff":0.00001,"PolishBest":true,"Funcs":"add,sub,mul,div",)"
    R"("ConstMin":-5,"ConstMax":5,"PConst":0.25,"PFull":0.5,"PLeaf":0.3,"MinHeight":2,"MaxHeight":5,)"
    R"("NPopulations":1,"NIndividuals":40,"NGenerations":15,"PHoistMutation":0.1,"PSubtreeMutation":0.3,)"
    R"("PPointMutation":0.2,"PointMutationRate":0.25,"PSubtreeCrossover":0.4,"RNG":null})";

// Serial form of tree nodes and of a whole program.
inline std::string VarJson(int i) {
  return R"({"type":"var","value":")" + std::to_string(i) + R"(","operands":[]})";
}
inline std::string ConstJson(const std::string& v) { return R"({"type":"const","value":")" + v + R"(","operands":[]})"; }
inline std::string FuncJson(const std::string& name, const std::string& a, const std::string& b) {
  return R"({"type":"func","value":")" + name + R"(","operands":[)" + a + "," + b + "]}";
}
inline std::string ProgramJson(const std::string& tree, const std::string& metric = "mse") {
  return R"({"op":)" + tree + R"(,"loss_metric":")" + metric + R"("})";
}

inline gp::xgp::Program ProgramOf(const std::string& tree) {
  auto p = gp::xgp::Program::UnmarshalJSON(ProgramJson(tree));
  EXPECT_TRUE(p) << (p ? "" : p.error().message);
  return *p;
}

// x0*2 + x1, x0 + x1 + x2 and x0.
inline const std::string kTwiceX0PlusX1 = FuncJson("add", FuncJson("mul", VarJson(0), ConstJson("2")), VarJson(1));
inline const std::string kSum3 = FuncJson("add", FuncJson("add", VarJson(0), VarJson(1)), VarJson(2));
inline const std::string kX0 = VarJson(0);

}  // namespace gptest
