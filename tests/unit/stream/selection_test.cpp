// Broker selection and the settings database: what one request reads stays with
// that request, the database is only ever read, and its lock cannot hold a
// request (or any other) for ever.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "store/avlodb.hpp"
#include "stream/broker_config.hpp"
#include "stream/kafka_client.hpp"

namespace {

namespace fs = std::filesystem;
using stream::BrokerSelection;
using stream::SelectionRequest;

const std::map<std::string, std::string> kDbValues = {
    {"SSL_CLIENT_CERT_FILE", "/certs/c.pem"}, {"SSL_CLIENT_KEY_FILE", "/certs/k.pem"},
    {"SSL_SERVER_CERT_FILE", "/certs/ca.pem"}, {"CLOUD_USERNAME", "alice"},
    {"CLOUD_PASSWORD", "s3cret-pw"}};

class Selection : public ::testing::Test {
 protected:
  void SetUp() override {
    stream::ResetSettingsForTests();
    dir_ = fs::temp_directory_path() / ("avlo-selection-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    stream::ResetSettingsForTests();
    fs::permissions(dir_, fs::perms::all, fs::perm_options::add);
    for (const auto& e : fs::recursive_directory_iterator(dir_))
      fs::permissions(e.path(), fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(dir_);
  }

  // A settings folder: the settings file's lines and, with db, a torva.db beside it.
  std::string Folder(const std::string& name, const std::string& lines, bool db) {
    fs::create_directories(dir_ / name);
    const fs::path file = dir_ / name / "torva.env";
    std::ofstream(file) << lines;
    if (db) {
      for (const auto& [k, v] : kDbValues) {
        auto put = store::avlodb::Put((dir_ / name / "torva.db").string(), k, v);
        EXPECT_TRUE(put) << k;
      }
    }
    return file.string();
  }

  // The console lines of every selection are kept in out_ (only the main thread
  // captures them).
  BrokerSelection Select(const std::string& file, int enabletls, const std::string& brokerhost = "",
                         const std::string& endpoint = "torvatraining", bool capture = true) {
    SelectionRequest r;
    r.endpoint = endpoint;
    r.configfile = file;
    r.enabletls = enabletls;
    r.brokerhost = brokerhost;
    r.brokerport = brokerhost.empty() ? 0 : 9092;
    if (capture) testing::internal::CaptureStdout();
    BrokerSelection s = stream::SelectBroker(r);
    if (capture) out_ += testing::internal::GetCapturedStdout();
    return s;
  }

  const std::string& Out() const { return out_; }

  fs::path dir_;
  std::string out_;
};

std::map<std::string, std::string> Props(const stream::BrokerConfig& c) {
  std::map<std::string, std::string> m;
  for (const auto& [k, v] : stream::ClientProperties(c, "h:1")) m[k] = v;
  return m;
}

// One TLS request loads its folder's credentials; a later request of another folder,
// without TLS and with a broker named by the query, gets none of them, and neither
// does anything kept process-wide.
TEST_F(Selection, CredentialsStayWithTheRequestThatReadThem) {
  const std::string cloud =
      Folder("cloud", "KAFKA_CONNECT_BOOTSTRAP_SERVERS=cloud:9093\nLOGSTREAMTOPIC=cloudlog\nONPREM=0\n", true);
  const std::string other = Folder("other", "KAFKA_CONNECT_BOOTSTRAP_SERVERS=other:9092\nONPREM=0\n", false);

  BrokerSelection first = Select(cloud, 1);
  ASSERT_TRUE(first.refusal.empty()) << Out();
  EXPECT_EQ(first.settings.CLOUD_PASSWORD, "s3cret-pw");
  EXPECT_EQ(first.settings.SSL_SERVER_CERT_FILE, "/certs/ca.pem");
  EXPECT_EQ(Props(first.log.config)["security.protocol"], "SASL_SSL");
  EXPECT_EQ(first.log.config.sasl_password, "s3cret-pw");
  EXPECT_EQ(first.log.topic, "cloudlog");
  EXPECT_EQ(first.log.brokers, "cloud:9093");

  for (const auto& [host, why] : {std::pair<std::string, const char*>{"", "settings-file broker"},
                                  {"evil.example", "query-named broker"}}) {
    SCOPED_TRACE(why);
    BrokerSelection later = Select(other, 0, host);
    EXPECT_TRUE(later.settings.CLOUD_USERNAME.empty());
    EXPECT_TRUE(later.settings.CLOUD_PASSWORD.empty());
    EXPECT_TRUE(later.settings.SSL_CLIENT_CERT_FILE.empty());
    stream::BrokerSettings data = later.settings;
    const auto props = Props(stream::BuildBrokerConfig(data, 0));
    EXPECT_EQ(props.at("security.protocol"), "PLAINTEXT");
    EXPECT_EQ(props.count("sasl.password"), 0u);
    EXPECT_TRUE(later.log.config.sasl_password.empty());
  }
  // Nothing process-wide holds them.
  EXPECT_TRUE(stream::SnapshotSettings().CLOUD_PASSWORD.empty());
  EXPECT_TRUE(stream::MainProducerConfig().sasl_password.empty());
  EXPECT_TRUE(stream::LastStreamLogTarget().config.sasl_password.empty());
  EXPECT_EQ(Out().find("s3cret-pw"), std::string::npos);
}

// A settings file that asks for SASL over plain text gets it for its own brokers;
// a broker named by the query is never sent the credentials over plain text, while
// the request's log messages (to the settings file's brokers) still authenticate.
TEST_F(Selection, PlainTextSaslOnlyForTheSettingsFilesOwnBrokers) {
  const std::string file = Folder(
      "plainsasl",
      "KAFKA_CONNECT_BOOTSTRAP_SERVERS=own:9092\nLOGSTREAMTOPIC=log\nONPREM=0\nAVLO_SASLPLAINTEXT=1\n", true);
  BrokerSelection own = Select(file, 0);
  ASSERT_TRUE(own.refusal.empty());
  EXPECT_EQ(own.brokers, "own:9092");
  stream::BrokerSettings s = own.settings;
  auto props = Props(stream::BuildBrokerConfig(s, 0));
  EXPECT_EQ(props["security.protocol"], "SASL_PLAINTEXT");
  EXPECT_EQ(props["sasl.password"], "s3cret-pw");

  BrokerSelection queried = Select(file, 0, "elsewhere");
  EXPECT_EQ(queried.brokers, "elsewhere:9092");
  EXPECT_TRUE(queried.settings.CLOUD_PASSWORD.empty());
  s = queried.settings;
  props = Props(stream::BuildBrokerConfig(s, 0));
  EXPECT_EQ(props["security.protocol"], "PLAINTEXT");
  EXPECT_EQ(props.count("sasl.password"), 0u);
  EXPECT_EQ(queried.log.brokers, "own:9092");
  EXPECT_EQ(queried.log.config.sasl_password, "s3cret-pw");
  EXPECT_NE(Out().find("torvatraining AVLO credentials are not sent over plain text to brokerhost elsewhere:9092"),
            std::string::npos);

  // Over TLS a query-named broker must prove itself with a certificate: the
  // credentials go with the request.
  BrokerSelection tls = Select(file, 1, "elsewhere");
  EXPECT_EQ(tls.settings.CLOUD_PASSWORD, "s3cret-pw");
  s = tls.settings;
  EXPECT_EQ(Props(stream::BuildBrokerConfig(s, 1))["security.protocol"], "SASL_SSL");

  // Without the key, a request without TLS does not read the database at all.
  const std::string plain = Folder("nokey", "KAFKA_CONNECT_BOOTSTRAP_SERVERS=own:9092\nONPREM=0\n", true);
  EXPECT_TRUE(Select(plain, 0).settings.CLOUD_PASSWORD.empty());
}

// The database is never created, and one that can only be read, under another
// reader's shared lock, is read.
TEST_F(Selection, SettingsDatabaseIsOnlyRead) {
  const std::string none = Folder("nodb", "KAFKA_CONNECT_BOOTSTRAP_SERVERS=b:1\n", false);
  BrokerSelection missing = Select(none, 1);
  EXPECT_FALSE(missing.refusal.empty());
  EXPECT_NE(missing.refusal.find("ERROR [torvatraining Invalid certificates]"), std::string::npos) << missing.refusal;
  EXPECT_FALSE(fs::exists(dir_ / "nodb" / "torva.db"));

  const std::string ro = Folder("readonly", "KAFKA_CONNECT_BOOTSTRAP_SERVERS=b:1\n", true);
  const fs::path db = dir_ / "readonly" / "torva.db";
  const auto before = fs::file_size(db);
  const auto mtime = fs::last_write_time(db);
  fs::permissions(db, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  fs::permissions(dir_ / "readonly", fs::perms::owner_read | fs::perms::owner_exec);
  // Another reader holds the shared lock: a reader that asked for more would wait.
  int holder = ::open(db.c_str(), O_RDONLY);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_SH | LOCK_NB), 0);
  BrokerSelection read = Select(ro, 1);
  ::close(holder);
  EXPECT_TRUE(read.refusal.empty()) << Out();
  EXPECT_EQ(read.settings.SSL_CLIENT_KEY_FILE, "/certs/k.pem");
  EXPECT_EQ(fs::file_size(db), before);
  EXPECT_EQ(fs::last_write_time(db), mtime);
}

// A database whose lock another process keeps: the request that reads it gives up
// after the bounded wait (as without certificates), and meanwhile other stream
// requests go on: the wait holds no lock of the process.
TEST_F(Selection, LockedDatabaseHoldsOnlyItsOwnRequestAndNotForEver) {
  const std::string locked = Folder("locked", "KAFKA_CONNECT_BOOTSTRAP_SERVERS=b:1\n", true);
  const std::string other = Folder("free", "KAFKA_CONNECT_BOOTSTRAP_SERVERS=free:2\nLOGSTREAMTOPIC=l\n", false);
  const fs::path db = dir_ / "locked" / "torva.db";
  int holder = ::open(db.c_str(), O_RDWR);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);

  std::atomic<bool> waiting_done{false};
  BrokerSelection waited;
  testing::internal::CaptureStdout();
  std::thread waiter([&] {
    waited = Select(locked, 1, "", "torvatraining", /*capture=*/false);
    waiting_done = true;
  });
  // Give the waiter time to reach the lock, then run other requests: they must all
  // end while the waiter still waits (its wait is several seconds).
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::vector<std::string> others;
  for (int i = 0; i < 20; ++i) others.push_back(Select(other, 0, "", "torvatraining", /*capture=*/false).brokers);
  const bool others_first = !waiting_done.load();
  waiter.join();
  ::close(holder);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_TRUE(others_first);
  EXPECT_EQ(others, std::vector<std::string>(20, "free:2"));
  EXPECT_NE(waited.refusal.find("ERROR [torvatraining Invalid certificates]"), std::string::npos) << waited.refusal;
  EXPECT_NE(out.find("held by another process for more than 5000 ms"), std::string::npos);
}

// The log messages of a request that must stop for missing certificates go with its
// own settings (TLS, as it asked), to its own topic, never with an earlier request's.
TEST_F(Selection, RefusedRequestLogsWithItsOwnSettings) {
  const std::string earlier =
      Folder("earlier", "KAFKA_CONNECT_BOOTSTRAP_SERVERS=plain:9092\nLOGSTREAMTOPIC=earlierlog\nONPREM=1\n", false);
  const std::string refused =
      Folder("refused", "KAFKA_CONNECT_BOOTSTRAP_SERVERS=tls:9093\nLOGSTREAMTOPIC=refusedlog\nONPREM=1\n", false);
  BrokerSelection a = Select(earlier, 0, "", "torvaanomalytrainavlo");
  EXPECT_EQ(Props(a.log.config)["security.protocol"], "PLAINTEXT");
  BrokerSelection b = Select(refused, 1, "", "torvaanomalytrainavlo");
  EXPECT_NE(b.refusal.find("ERROR [torvaanomalytrainavlo Invalid certificates]"), std::string::npos) << b.refusal;
  EXPECT_EQ(b.log.topic, "refusedlog");
  EXPECT_EQ(b.log.brokers, "tls:9093");
  EXPECT_EQ(Props(b.log.config)["security.protocol"], "SSL");
  // The earlier request's target is its own still.
  EXPECT_EQ(a.log.topic, "earlierlog");
  EXPECT_EQ(a.log.brokers, "plain:9092");

  // The anomaly training with a query-named broker still logs to its own settings
  // file's topic, and leaves the process-wide log topic as the Part has it.
  SelectionRequest r;
  r.endpoint = "torvaanomalytrainavlo";
  r.configfile = earlier;
  r.brokerhost = "query";
  r.always_read_broker_settings = false;
  BrokerSelection d = stream::SelectBroker(r);
  EXPECT_EQ(d.brokers, "query:0");
  EXPECT_EQ(d.log.topic, "earlierlog");
  EXPECT_EQ(stream::SnapshotSettings().LOGSTREAMTOPIC, "refusedlog");
}

}  // namespace
