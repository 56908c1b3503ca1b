#pragma once
// Opendb: the one operation on a key database file ("avlo.db", or the stream
// settings database). The file is opened for the call, used and closed; the
// store's exclusive file lock makes concurrent calls take turns.
//
// Modes:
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
#include <vector>

#include "core/error.hpp"

namespace avlodb {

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

core::Result<std::string> Opendb(const std::string& dbname, const std::string& bkname, int mode,
                                 std::string_view alginfo);

}  // namespace avlodb
