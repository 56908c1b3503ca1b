/*
 * Tests reading back the predictions CSV that SaveDataToCSVCol writes. ParsePredictions takes text
 * whose header ends in Actuals and Predicted and gives row labels and the two value lists;
 * ReadPredictionsFile does the same for a path. Rows holding a non-finite value are left out,
 * while malformed records or a wrong header refuse the whole text. RSquared scores predictions
 * against actuals and gives no result when the score is undefined.
 */
#include "data/predictions_file.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>

#include "data/csv.hpp"

namespace {

TEST(Predictions, ReadsBackWhatTheTrainingWrites) {
  // Two test rows of two inputs, as the model search writes them (single precision).
  const auto path = std::filesystem::temp_directory_path() / ("avlo_pred_" + std::to_string(::getpid()) + ".csv");
  // With false the values are written in single precision, so 10.1 reads back only float-equal.
  // The predictions 11 and 19.5 are exact in float and compare exactly.
  ASSERT_TRUE(data::base::SaveDataToCSVCol(path.string(), {{1.5, 2}, {3, 4.25}}, {10.1, 20.2}, {11, 19.5}, false,
                                     {"Date", "A", "B"}, {"2024-01-01", "2024-01-02"}));
  auto p = data::base::ReadPredictionsFile(path.string());
  std::filesystem::remove(path);
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->rows, (std::vector<std::string>{"2024-01-01", "2024-01-02"}));
  ASSERT_EQ(p->actual.size(), 2u);
  EXPECT_FLOAT_EQ(p->actual[0], 10.1f);
  EXPECT_FLOAT_EQ(p->actual[1], 20.2f);
  EXPECT_EQ(p->predicted, (std::vector<double>{11, 19.5}));
  // One input: the writer takes the list as a column.
  auto one = data::base::ParsePredictions("Date,A,Actuals,Predicted\nd1,1,2,3\n");
  ASSERT_TRUE(one);
  EXPECT_EQ(one->actual, std::vector<double>{2});
}

TEST(Predictions, RowsWithoutAFiniteValueAreLeftOutOthersRefused) {
  // r1, with a NaN prediction, and r2, with an infinite actual, are dropped; only r3 remains.
  auto p = data::base::ParsePredictions("D,A,Actuals,Predicted\nr1,1,2,NaN\nr2,1,+Inf,3\nr3,1,4,5\n");
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->rows, std::vector<std::string>{"r3"});

  struct Case {
    const char* text;
    const char* says;
  };
  // Record numbers count the header as record 1, so the short first data row is record 2 and the
  // row holding "x" is record 3.
  for (Case c : {Case{"", "empty"}, Case{"D,A,Actual,Predicted\n", "header"}, Case{"Actuals,Predicted\n", "header"},
                 Case{"D,A,Actuals,Predicted\nr1,1,2\n", "record 2 has 3 fields"},
                 Case{"D,A,Actuals,Predicted\nr1,1,2,3\nr2,1,x,3\n", "record 3"},
                 Case{"D,A,Actuals,Predicted\nr1,1,\"2\n", "CSV read error"}}) {
    auto bad = data::base::ParsePredictions(c.text);
    ASSERT_FALSE(bad) << c.text;
    EXPECT_NE(bad.error().message.find(c.says), std::string::npos) << bad.error().message;
  }
  EXPECT_FALSE(data::base::ReadPredictionsFile("/nonexistent/x_predictions.csv"));
  // A folder path fails just as a missing file does.
  EXPECT_FALSE(data::base::ReadPredictionsFile(std::filesystem::temp_directory_path().string()));
}

TEST(Predictions, RSquared) {
  const std::vector<double> y{1, 2, 3, 4};
  EXPECT_DOUBLE_EQ(*data::base::RSquared(y, y), 1.0);
  // Predicting the mean everywhere explains nothing.
  EXPECT_DOUBLE_EQ(*data::base::RSquared(y, std::vector<double>{2.5, 2.5, 2.5, 2.5}), 0.0);
  // Residuals 1, -1, 1, -1: 1 - 4 / 5.
  EXPECT_DOUBLE_EQ(*data::base::RSquared(y, std::vector<double>{0, 3, 2, 5}), 1.0 - 4.0 / 5.0);
  // Worse than the mean: negative.
  EXPECT_LT(*data::base::RSquared(y, std::vector<double>{4, 3, 2, 1}), 0.0);
  // No result when the actuals have no spread, being constant or a single value, or when the two
  // lists differ in length.
  EXPECT_FALSE(data::base::RSquared(std::vector<double>{5, 5, 5}, std::vector<double>{5, 5, 5}));
  EXPECT_FALSE(data::base::RSquared(std::vector<double>{1}, std::vector<double>{1}));
  EXPECT_FALSE(data::base::RSquared(y, std::vector<double>{1, 2}));
}

}  // namespace
