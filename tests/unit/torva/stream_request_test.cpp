/*
 * These are unit tests of the request helpers: partition lists, the partition-count bound,
 * required keys, JSON error replies, narrowing to int and reading a topic's data file. Several
 * tests capture standard output to check that a refusal prints its error line and that accepted
 * input prints nothing.
 */
#include "torva/stream_request.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace {

TEST(Partitions, OneGivenPartitionOrAllOfTheTopic) {
  struct Case {
    long long partition, numpartition;
    std::vector<long long> want;
  };
  // Partition -1 means all partitions, 0 to n-1, and a count of zero or below gives none. A given
  // partition is returned alone, whatever the count.
  for (const Case& c : std::vector<Case>{{-1, 3, {0, 1, 2}},
                                        {-1, 0, {}},
                                        {-1, -2, {}},
                                        {2, 0, {2}},
                                        {0, 5, {0}}})
    EXPECT_EQ(torva::Partitions(c.partition, c.numpartition), c.want) << c.partition << " of " << c.numpartition;
}

// Regression: a huge "numpartition" started one thread and one broker client per
// partition at once (and built the list first). Above 256 it is refused before.
TEST(RefusePartitionCount, AboveTheBoundWhereTheCountIsUsed) {
  testing::internal::CaptureStdout();
  // 257 is the first count above the bound of 256; the largest long long is refused as well.
  auto refused = torva::RefusePartitionCount({}, "someendpoint", -1, 257);
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, R"({"ERROR":"AVLO numpartition=257 is above 256, the most partitions one read covers"})");
  EXPECT_NE(out.find("ERROR [someendpoint numpartition=257 is above 256"), std::string::npos) << out;
  EXPECT_TRUE(torva::RefusePartitionCount({}, "e", -1, std::numeric_limits<long long>::max()));
  // One capture spans all the accepted calls, so the empty text read after them shows that none of
  // them printed.
  testing::internal::CaptureStdout();
  EXPECT_FALSE(torva::RefusePartitionCount({}, "e", -1, 256));
  EXPECT_FALSE(torva::RefusePartitionCount({}, "e", -1, 0));
  EXPECT_FALSE(torva::RefusePartitionCount({}, "e", 2, 100000));  // one given partition: the count is not used
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(RequireKeys, ARefusalNamesEveryRequiredKeyAndPrintsItsLine) {
  testing::internal::CaptureStdout();
  // The refusal lists every required key in the order given, including the ones that are set; only
  // torvaconfigfile is empty here.
  auto refused = torva::RequireKeys("someendpoint", {{"produceto", "t"}, {"torvaconfigfile", ""}, {"companyname", "c"}});
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, R"({"ERROR":"AVLO must specify produceto,torvaconfigfile,companyname."})");
  EXPECT_NE(out.find("ERROR [someendpoint Data entry]"), std::string::npos) << out;

  testing::internal::CaptureStdout();
  EXPECT_FALSE(torva::RequireKeys("someendpoint", {{"produceto", "t"}, {"companyname", "c"}}));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(ErrorReply, EscapesOnlyWhatJsonRequires) {
  EXPECT_EQ(torva::ErrorReply("a \"b\" <c>\n"), R"({"ERROR":"a \"b\" <c>\n"})");
}

TEST(ToInt, SaturatesAtTheIntRange) {
  EXPECT_EQ(torva::ToInt(12), 12);
  EXPECT_EQ(torva::ToInt(std::numeric_limits<long long>::max()), 2147483647);
  // The minimum gives -2147483647, one above the smallest int.
  EXPECT_EQ(torva::ToInt(std::numeric_limits<long long>::min()), -2147483647);
}

TEST(TopicFile, AnUnreadableFileIsReportedAndGivesNothing) {
  testing::internal::CaptureStdout();
  // A failed read result is printed with the endpoint, topic id, file name and error, and gives
  // nothing. A successful read returns its text unchanged.
  auto text = torva::TopicFile("someendpoint", {}, 7, "x.json", core::Fail("open x.json: No such file"));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_FALSE(text);
  EXPECT_NE(out.find("someendpoint Cannot read Training datafile for Topicid=7 from: x.json; Error=open x.json: No "
                     "such file"),
            std::string::npos)
      << out;
  EXPECT_EQ(torva::TopicFile("someendpoint", {}, 7, "x.json", std::string("data")), "data");
}

}  // namespace
