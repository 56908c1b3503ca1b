/*
 * Drives a training leaderboard by hand. StartBoard registers a board under an algokey, and
 * AddKind returns a per-kind handle that records Started, Tried and Kept. The board then takes
 * KindEnded, Won and Finish, and writes its entries to the file at LeaderboardPath. StatusJson
 * reports live progress per kind, while LeaderboardJson and the file hold one row per tried
 * candidate. The second test shows that a BoardEnd leaving scope with no completion marks the
 * board failed and still counts toward the process-wide Totals.
 */
#include "search/leaderboard.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "core/atomic_file.hpp"
#include "engines/registry.hpp"
#include "store/model_folder.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Folder {
  // The process id keeps concurrent test processes apart. The folder is emptied when built and
  // removed when the fixture goes out of scope.
  fs::path path = fs::temp_directory_path() / ("avlo_board_" + std::to_string(::getpid()));
  Folder() {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~Folder() { fs::remove_all(path); }
};

// An empty failure is written as null in the file.
engines::CandidateEntry Entry(int k, double accuracy, double r2, std::string failure = "") {
  engines::CandidateEntry e;
  e.candidate = k;
  e.settings = "s" + std::to_string(k);
  e.accuracy = accuracy;
  e.r2 = r2;
  e.testaccuracy = 0.5;  // not shown for a regression
  e.seconds = 0.25;
  e.failure = std::move(failure);
  return e;
}

TEST(Leaderboard, ListsCandidatesInOrderWithKeptAndWonAndWritesTheFile) {
  Folder f;
  const engines::Kind& ridge = *engines::FindByName("ridge");
  const engines::Kind& linreg = *engines::FindByName("linreg");
  auto board = search::StartBoard("unit_json", search::BoardTask::Regression, f.path.string(), 2);
  auto* r = board->AddKind(ridge);
  auto* l = board->AddKind(linreg);
  r->Started(3);
  r->Tried(Entry(0, 0.6, 0.1));  // the stored model
  l->Started(1);
  r->Tried(Entry(1, 0.9, 0.8));
  l->Tried(Entry(1, 0.7, std::nan("")));
  r->Tried(Entry(2, engines::kNoModel, -3, "no fit"));
  // Its accuracy is the mean of kNoModel, 0.5 and 0.5, and the file still writes it as null.
  r->Tried(Entry(3, (engines::kNoModel + 0.5 + 0.5) / 3, std::nan("")));  // a mark that reached the score
  r->Kept(1);
  l->Kept(1);
  board->KindEnded(ridge, false);

  // While running: the ridge kind is done, linear regression still running.
  const json status = json::parse(board->StatusJson());
  EXPECT_EQ(status["state"], "running");
  EXPECT_DOUBLE_EQ(status["best"].get<double>(), 0.9);  // the no-model mark is no best
  ASSERT_EQ(status["kinds"].size(), 2u);
  // "candidate" is the highest index tried (3) and "of" is the count given to Started.
  EXPECT_EQ(status["kinds"][0], json::parse(R"({"kind":"Ridge Regression","short":"ridge","state":"done",
                                                "candidate":3,"of":3,"best":0.9})"));
  EXPECT_EQ(status["kinds"][1]["state"], "running");
  // Linear regression has not ended, so it is still running, with the count of 1 from Started.
  EXPECT_EQ(status["kinds"][1]["of"], 1);

  board->Won(&ridge);
  // The true flag ends this kind as failed, as the status after Finish shows.
  board->KindEnded(linreg, true);
  board->Finish(true);
  auto text = core::ReadFile(store::LeaderboardPath(f.path.string(), "unit_json"));
  ASSERT_TRUE(text);
  const json got = json::parse(*text);
  EXPECT_EQ(got["algokey"], "unit_json");
  EXPECT_EQ(got["task"], "regression");
  // Entries keep the order of the Tried calls across kinds. A regression board writes testaccuracy
  // as null, and NaN r2 and no-model accuracies also become null. kept follows Kept per kind, and
  // won is set only on the kept candidate of the kind passed to Won.
  const json want = json::parse(R"([
    {"kind":"Ridge Regression","short":"ridge","candidate":0,"settings":"s0","accuracy":0.6,"r2":0.1,
     "testaccuracy":null,"seconds":0.25,"kept":false,"won":false,"failure":null},
    {"kind":"Ridge Regression","short":"ridge","candidate":1,"settings":"s1","accuracy":0.9,"r2":0.8,
     "testaccuracy":null,"seconds":0.25,"kept":true,"won":true,"failure":null},
    {"kind":"Linear Regression","short":"linreg","candidate":1,"settings":"s1","accuracy":0.7,"r2":null,
     "testaccuracy":null,"seconds":0.25,"kept":true,"won":false,"failure":null},
    {"kind":"Ridge Regression","short":"ridge","candidate":2,"settings":"s2","accuracy":null,"r2":null,
     "testaccuracy":null,"seconds":0.25,"kept":false,"won":false,"failure":"no fit"},
    {"kind":"Ridge Regression","short":"ridge","candidate":3,"settings":"s3","accuracy":null,"r2":null,
     "testaccuracy":null,"seconds":0.25,"kept":false,"won":false,"failure":null}])");
  EXPECT_EQ(got["entries"], want);

  // Once finished the board keeps its progress only, and stays the key's board.
  const json after = json::parse(search::FindBoard("unit_json")->StatusJson());
  EXPECT_EQ(after["state"], "done");
  EXPECT_EQ(after["kinds"][1]["state"], "failed");
  // After Finish the in-memory entries are cleared, while the file keeps them.
  EXPECT_EQ(json::parse(board->LeaderboardJson())["entries"].size(), 0u);
}

TEST(Leaderboard, AClassifierShowsTestAccuracyAndABoardLeftUnfinishedFails) {
  Folder f;
  const engines::Kind& lgt = *engines::FindByName("lgt");
  // Totals are process-wide and other tests may have added to them, so the checks compare against
  // this snapshot.
  const search::TrainingTotals before = search::Totals();
  {
    auto board = search::StartBoard("unit2_json", search::BoardTask::Classifier, f.path.string(), 1);
    auto* r = board->AddKind(lgt);
    r->Started(1);
    r->Tried(Entry(1, 0.75, 0.3));
    const json got = json::parse(board->LeaderboardJson());
    EXPECT_EQ(got["task"], "classifier");
    EXPECT_TRUE(got["entries"][0]["r2"].is_null());
    EXPECT_EQ(got["entries"][0]["testaccuracy"], 0.5);
    search::BoardEnd end(board);  // nobody calls Done: the training failed
  }
  // The failed board stays findable under its key, and its file was still written.
  EXPECT_EQ(json::parse(search::FindBoard("unit2_json")->StatusJson())["state"], "failed");
  EXPECT_TRUE(fs::exists(store::LeaderboardPath(f.path.string(), "unit2_json")));
  const search::TrainingTotals after = search::Totals();
  EXPECT_EQ(after.failed, before.failed + 1);
  EXPECT_EQ(after.running, before.running);
  // The one Tried call adds one lgt candidate; if lgt had no entry before, its count starts at 1.
  EXPECT_EQ(after.kinds.at("lgt").candidates, before.kinds.contains("lgt") ? before.kinds.at("lgt").candidates + 1 : 1);
  // A key with no board gets this fixed shape, with a state of none and empty kinds.
  EXPECT_EQ(search::NoTrainingStatus("x_json"),
            R"({"algokey":"x_json","state":"none","elapsed":null,"best":null,"kinds":[]})");
}

}  // namespace
