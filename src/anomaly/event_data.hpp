#pragma once
// The JSON the anomaly endpoints read: event data (fields with their values) and
// the peer-group message of a training run, read back for testing.
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "anomaly/flags.hpp"
#include "anomaly/peergroups.hpp"
#include "core/error.hpp"

namespace anomaly {

using peergroupanalysis::FlagsMap;
using peergroupanalysis::NumberFields;
using peergroupanalysis::PeerGroups;
using peergroupanalysis::TextFields;

// Event data: {"RowsAlignedData":[{"Kafkakey":"...","TrainingData":[{"Independentvariable":
// "amount","Values":[...]}, ...]}, ...]}; "TrainingData" may also be the JSON text of
// the array. Fields are taken from "Independentvariable" objects only.
struct EventData {
  TextFields fields;    // field name -> its values as texts; a later element's field replaces an earlier one
  long long names = 0;  // field names met, repeats included
  std::string key;      // the events' "Kafkakey": one key bare, several as the inside of their JSON array
};
// Fails only when the text, or the JSON text of an array inside it, nests deeper
// than core::kMaxMessageNesting (checked before that text is parsed).
core::Result<EventData> parseanomalyjson(std::string_view jsonBytes, std::string_view consumerid);

// Numeric fields are those whose every value reads as a finite number; the rest are text fields.
// A field whose values all read as numbers, one of them beyond a double ("1e999",
// "inf", "nan"), is refused: "field <name> holds a value that is not a finite
// number: <value>".
core::Result<PeerGroups> checkanomalymap(const TextFields& training);

// The peer groups of the test flags' topics from a peer-group message: the member
// named by each numeric topic inside "numericstreams", each text topic inside
// "stringstreams"; a topic without a member gets an empty group (every topic
// does when the text nests deeper than core::kMaxMessageNesting).
PeerGroups parsejsonpeers(std::string_view jsonBytes, const FlagsMap& flags);

// A topic's text as read (an object without its closing brace, followed by ","),
// closed again: the last character becomes "}". Empty stays empty.
std::string CloseObject(std::string text);

// A data file of a numbered topic: one double-quoted JSON string literal whose
// unquoted text is the data. Empty text when the content is not such a literal;
// an error when the file cannot be read.
core::Result<std::string> ReadQuotedFile(const std::string& path);

// Paths in messages: every backslash turned into "/".
std::string SlashPath(std::string_view path);

}  // namespace anomaly
