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
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace avlodb {

inline constexpr const char* kDbFile = "avlo.db";

// The accuracy as stored: rounded to single precision, shortest exponent form
// with a capital E and at least two exponent digits ("9.17E-01", "9E-01").
std::string AccuracyText(double v);

core::Result<std::string> Opendb(const std::string& dbname, const std::string& bkname, int mode,
                                 std::string_view alginfo);

}  // namespace avlodb
