#pragma once
// The key database file ("avlo.db", or the stream settings database): callers
// use the verbs below. Each opens the file for the call, does its one job and
// closes it; the store's exclusive file lock makes concurrent calls take turns.
//
// Opendb is the operation behind them, with the modes the verbs map to:
//   1   store the record in alginfo (JSON) under bucket bkname; returns ""
//   4   list all bucket names: {"AVLOALGOKEYS":[{"key1":"..."},...]}
//   30  one value per bucket (the bucket's name is also its key): with alginfo
//       {"Key":..,"Value":..} store Value (a masked Value keeps the stored
//       one) and return it; with empty alginfo return the stored value
//   41  store alginfo unchanged under key "Optimal" in bucket bkname
//   any other: read bucket bkname as a database record; returns its JSON
//       ("" when the bucket is missing or empty)
#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace store::avlodb {

inline constexpr const char* kDbFile = "avlo.db";

// The accuracy as stored: rounded to single precision, shortest exponent form
// with a capital E and at least two exponent digits ("9.17E-01", "9E-01").
std::string AccuracyText(double v);

// Reads the value stored under each name in the bucket of the same name (mode
// 30 without a value, for several names in one read): "" for a name that is
// not there. The file is opened read-only under a shared lock and never created
// or written; a lock that another process holds longer than lock_wait fails the
// read.
core::Result<std::map<std::string, std::string>> ReadNamedValues(const std::string& dbname,
                                                                 const std::vector<std::string>& names,
                                                                 std::chrono::milliseconds lock_wait);

// Every record's bucket name with its TestResultsFile (the predictions file, in the
// models folder its training used), read-only under a shared lock and quietly (no
// console line): the model listing finds records outside the default models folder
// with it (a stream training names its own folder). A file that does not exist has
// none.
core::Result<std::vector<std::pair<std::string, std::string>>> RecordFiles(const std::string& dbname,
                                                                          std::chrono::milliseconds lock_wait);
// The algorithm record of bucket algokey as JSON ("" when the bucket is
// missing or empty).
core::Result<std::string> GetRecord(const std::string& dbname, const std::string& algokey);
// Stores the record's database members (record_json, JSON) under bucket algokey.
core::Result<void> PutRecord(const std::string& dbname, const std::string& algokey, std::string_view record_json);
// All bucket names: {"AVLOALGOKEYS":[{"key1":"..."},...]}.
core::Result<std::string> Keys(const std::string& dbname);
// One value per bucket, the bucket's name also its key: Get reads it ("" when
// missing); Put stores value (a masked value keeps the stored one) and answers
// the value kept.
core::Result<std::string> Get(const std::string& dbname, const std::string& name);
core::Result<std::string> Put(const std::string& dbname, const std::string& name, const std::string& value);
// Stores answer unchanged under key "Optimal" in bucket algokey.
core::Result<void> PutOptimal(const std::string& dbname, const std::string& algokey, std::string_view answer);

// The store's own entry; callers use the verbs above.
core::Result<std::string> Opendb(const std::string& dbname, const std::string& bkname, int mode,
                                 std::string_view alginfo);

}  // namespace store::avlodb
