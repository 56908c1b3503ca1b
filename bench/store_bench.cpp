// Key database throughput: records stored and read per second, and syncs per
// stored record. A record is ten keys put in one bucket in one write
// transaction, as the algorithm record store does.
//
//   store_bench [RECORDS] [DIR]
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>

#include "store/kv/db.hpp"

namespace {

using store::avlodb::kv::Db;
using store::avlodb::kv::OpenMode;
using Clock = std::chrono::steady_clock;

// Ten key names; every record's bucket gets one value under each.
const char* const kKeys[10] = {"Algo",     "Algokey",    "Created",  "DependentVariable", "Deployed",
                               "DeployedTo", "Fieldnames", "Filename", "Forecastaccuracy",  "TestResultsFile"};

// Wall seconds since a start point, on the steady clock.
double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }
// Processor time of this process: on a shared machine, wall time also counts
// the time other processes hold the processor.
double CpuSeconds(std::clock_t since) { return static_cast<double>(std::clock() - since) / CLOCKS_PER_SEC; }

// Prints the message and returns 1, so main can return Fail's result directly.
int Fail(const std::string& what) {
  std::fprintf(stderr, "store_bench: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const int records = argc > 1 ? std::stoi(argv[1]) : 2000;
  std::filesystem::path dir = argc > 2 ? argv[2] : std::filesystem::temp_directory_path();
  const std::string path = (dir / ("store_bench_" + std::to_string(::getpid()) + ".db")).string();
  // Multiplying by 7919 modulo the prime 100003 scatters names away from insertion order. For
  // example, i = 13 gives 102947 % 100003 = 2944, which makes "record2944_json". Names stay
  // distinct for up to 100003 records.
  auto name = [](int i) { return "record" + std::to_string(i * 7919 % 100003) + "_json"; };

  auto opened = Db::Open(path, OpenMode::kReadWrite);
  if (!opened) return Fail(opened.error().message);
  auto db = std::move(*opened);
  // Takes a baseline so that only the syncs of the store loop are counted.
  const auto syncs0 = db->sync_count();
  auto t0 = Clock::now();
  for (int i = 0; i < records; ++i) {
    // Each record gets one write transaction and one commit, so syncs per record reflects the cost
    // of a commit.
    auto tx = db->Begin(true);
    if (!tx) return Fail(tx.error().message);
    auto b = (*tx)->Root().CreateBucketIfNotExists(name(i));
    if (!b) return Fail(b.error().message);
    for (const char* k : kKeys) {
      if (auto r = (*b)->Put(k, std::string(k) + " value of record " + std::to_string(i)); !r) {
        return Fail(r.error().message);
      }
    }
    if (auto r = (*tx)->Commit(); !r) return Fail(r.error().message);
  }
  const double store_s = Seconds(t0);
  const double syncs = static_cast<double>(db->sync_count() - syncs0) / records;
  // Closes the writer before the file is reopened read-only.
  db.reset();

  auto ro = Db::Open(path, OpenMode::kReadOnly);
  if (!ro) return Fail(ro.error().message);
  std::size_t bytes = 0;
  const int rounds = 20;
  t0 = Clock::now();
  std::clock_t c0 = std::clock();
  {
    auto tx = (*ro)->Begin(false);
    if (!tx) return Fail(tx.error().message);
    for (int r = 0; r < rounds; ++r) {
      for (int i = 0; i < records; ++i) {
        auto b = (*tx)->Root().GetBucket(name(i));
        // Both an error result and a null bucket count as a missing record.
        if (!b || *b == nullptr) return Fail("record missing");
        for (const char* k : kKeys) {
          auto v = (*b)->Get(k);
          if (!v || !*v) return Fail("key missing");
          // The summed value sizes are printed later, which also keeps the reads from being
          // dropped.
          bytes += (*v)->size();
        }
      }
      // A fresh transaction per round: buckets are cached per transaction.
      tx = (*ro)->Begin(false);
      if (!tx) return Fail(tx.error().message);
    }
  }
  const double read_s = Seconds(t0);
  const double read_cpu = CpuSeconds(c0);
  // Releases the read-only handle before the open-per-record pass.
  ro->reset();

  // As the server reads: open, one read transaction, close, per record.
  const int open_reads = std::min(records, 2000);
  t0 = Clock::now();
  c0 = std::clock();
  // At the end of each iteration, tx is destroyed before d, in reverse order of declaration.
  for (int i = 0; i < open_reads; ++i) {
    auto d = Db::Open(path, OpenMode::kReadOnly);
    if (!d) return Fail(d.error().message);
    auto tx = (*d)->Begin(false);
    if (!tx) return Fail(tx.error().message);
    auto b = (*tx)->Root().GetBucket(name(i));
    if (!b || *b == nullptr) return Fail("record missing");
    for (const char* k : kKeys) {
      auto v = (*b)->Get(k);
      if (!v || !*v) return Fail("key missing");
      bytes += (*v)->size();
    }
  }
  const double open_s = Seconds(t0);
  const double open_cpu = CpuSeconds(c0);

  std::printf("records stored:        %d in %.3f s = %.0f records/s\n", records, store_s, records / store_s);
  std::printf("syncs per stored record: %.2f\n", syncs);
  std::printf("records read (one tx per pass): %.0f records/s (%.0f per processor second)\n",
              rounds * records / read_s, rounds * records / read_cpu);
  std::printf("records read (open + tx + close each): %.0f records/s (%.0f per processor second)\n",
              open_reads / open_s, open_reads / open_cpu);
  // The file size is read before the file is removed.
  std::printf("file size: %ju bytes (%zu value bytes read)\n", static_cast<std::uintmax_t>(std::filesystem::file_size(path)), bytes);
  std::filesystem::remove(path);
  return 0;
}
