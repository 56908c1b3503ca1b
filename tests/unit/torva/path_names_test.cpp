// Request names that become part of a file path stay in their folder.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "core/data_root.hpp"
#include "torva/stream_request.hpp"
#include "torva/torvatraining.hpp"

namespace {

namespace fs = std::filesystem;

// The accepted names include a leading dot, a dot inside ("plant.v2") and a space. Every name
// containing "/", "\\" or ".." is refused, even "x..y". The NUL case is built with an explicit
// length of 3, so the name keeps its third byte.
TEST(RefusePathName, NamesThatLeaveTheirFolder) {
  const std::pair<std::string, bool> cases[] = {
      {"plant", false},    {"plant.v2", false},   {".hidden", false},    {"a b", false},
      {"../x", true},      {"../../x", true},     {"..", true},          {"a/b", true},
      {"/etc/x", true},    {"..\\x", true},       {"a\\b", true},        {"x..y", true},
      {std::string("a\0b", 3), true},
  };
  for (const auto& [name, refused] : cases) {
    SCOPED_TRACE(name);
    testing::internal::CaptureStdout();
    // Standard output is captured around each call so the printed error line can be checked. A
    // refused name returns the JSON reply text; an accepted name returns nothing.
    auto r = torva::RefusePathName("torvatraining", "consumerid", name);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.has_value(), refused);
    if (!refused) continue;
    auto reply = nlohmann::json::parse(*r);
    // The second argument names the field in the reply, and the first names the endpoint in the
    // printed line.
    EXPECT_EQ(reply["ERROR"], "AVLO consumerid must be a plain name without \"/\", \"\\\" or \"..\": it names a file.");
    EXPECT_NE(out.find("ERROR [torvatraining Data entry - consumerid must be a plain name"), std::string::npos) << out;
  }
}

class TrainingFileName : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the folder name keeps binaries run at once apart. remove_all first clears
    // anything a crashed run left behind.
    base_ = fs::temp_directory_path() / ("avlo-names-" + std::to_string(::getpid()));
    fs::remove_all(base_);
    fs::create_directories(base_ / "root" / "models");
    fs::create_directories(base_ / "outside");
    // The settings file the request names; reading it would print "EnvVariable", which the first
    // test looks for.
    std::ofstream(base_ / "root" / "torva.env") << "KAFKA_CONNECT_BOOTSTRAP_SERVERS=127.0.0.1:1\nLOGSTREAMTOPIC=\n";
    ASSERT_TRUE(core::SetDataRoot((base_ / "root").string()));
  }
  void TearDown() override {
    // Clearing the data root keeps it from leaking into later tests.
    ASSERT_TRUE(core::SetDataRoot(""));
    fs::remove_all(base_);
  }

  torva::StreamReply Train(const std::string& consumerid) {
    torva::TorvaTraining t;
    t.produceto = "out";
    t.consumerid = consumerid;
    t.producerid = "p";
    t.companyname = "c";
    t.torvaconfigfile = (base_ / "root" / "torva.env").string();
    t.topicid = 7;
    // This topic 7 data file is never created, so a request that passes the name checks still
    // stops here.
    t.trainingdatafilepath = (base_ / "root" / "topicid7_data.json").string();
    t.trainingdatafilepathonly = (base_ / "root" / "models").string();
    bool busy = false;
    testing::internal::CaptureStdout();
    // The callback only records that it ran. It shows whether the request got past its checks to
    // mark the server busy.
    torva::StreamReply r = torva::torvatraining(t, "h", [&] { busy = true; });
    out_ = testing::internal::GetCapturedStdout();
    busy_ = busy;
    return r;
  }

  fs::path base_;
  std::string out_;
  bool busy_ = false;
};

// The request is refused before anything is read or written: no settings file
// read, the server not marked busy, no file outside.
TEST_F(TrainingFileName, EscapingConsumeridIsRefusedBeforeAnythingRuns) {
  // Each id climbs out of the models folder with "..", using both separator kinds.
  for (const std::string id : {"../../outside/x", "..\\x", "../x"}) {
    SCOPED_TRACE(id);
    torva::StreamReply r = Train(id);
    ASSERT_TRUE(r.body);
    EXPECT_NE(r.body->find("AVLO consumerid must be a plain name"), std::string::npos) << *r.body;
    EXPECT_FALSE(busy_);
    EXPECT_EQ(out_.find("EnvVariable"), std::string::npos) << out_;
  }
  EXPECT_TRUE(fs::is_empty(base_ / "outside"));
  EXPECT_FALSE(fs::exists(base_ / "x_topicid7.csv"));
}

// A plain name whose file is a link out of the data root is refused as outside it.
TEST_F(TrainingFileName, ComposedPathIsCheckedAgainstTheDataRoot) {
  std::ofstream(base_ / "outside" / "x.csv") << "kept";
  // The consumerid "link" with topic 7 composes "link_topicid7.csv" in the models folder, and that
  // path is this link.
  fs::create_symlink(base_ / "outside" / "x.csv", base_ / "root" / "models" / "link_topicid7.csv");
  torva::StreamReply r = Train("link");
  ASSERT_TRUE(r.body);
  auto reply = nlohmann::json::parse(*r.body);
  const std::string e = reply["ERROR"];
  EXPECT_EQ(e.rfind("AVLO consumerid ", 0), 0u) << e;
  EXPECT_NE(e.find("is outside the data root"), std::string::npos) << e;
  EXPECT_FALSE(busy_);
  // Four bytes is "kept": the file the link points to was not written.
  EXPECT_EQ(fs::file_size(base_ / "outside" / "x.csv"), 4u);

  // The same name without the link passes the checks (and stops later, at the
  // numbered topic's data file that is missing).
  fs::remove(base_ / "root" / "models" / "link_topicid7.csv");
  r = Train("link");
  // No reply body means the checks passed; busy_ confirms the request ran on.
  EXPECT_FALSE(r.body) << *r.body;
  EXPECT_TRUE(busy_);
}

}  // namespace
