#pragma once
// Settings file reader and the process-wide settings.
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace core {

// Loads a KEY=value file into the process environment without overriding variables
// that exist already, then returns the environment value of key ("" when unset).
// Prints an INFO line (short time form) on every call; on a file that cannot be
// loaded prints an ERROR line and returns "ERROR".
std::string EnvVariable(const std::string& key, const std::string& filepath = "avlo.env");

// Same lookup (same INFO/ERROR lines), but a file that cannot be loaded is an error
// value instead of the text "ERROR", so callers that must not use "ERROR" as a real
// value (passphrases, passwords) can tell the two apart.
Result<std::string> EnvLookup(const std::string& key, const std::string& filepath = "avlo.env");
// The same reader for a file that belongs to one request (the stream settings
// files): the file's values are returned but never loaded into the environment,
// so one request's file cannot pin values for later requests that name another
// file. A variable present in the environment still wins over the file, as with
// EnvVariable. Same INFO/ERROR lines; "ERROR" when the file cannot be loaded.
std::string EnvVariableFileOnly(const std::string& key, const std::string& filepath);
Result<std::string> EnvLookupFileOnly(const std::string& key, const std::string& filepath);
// Environment access guarded by the same lock the loader uses (setenv/getenv race).
std::string GetEnv(const std::string& key);
void SetEnv(const std::string& key, const std::string& value, bool overwrite);
// Parses the text of a settings file into ordered (key, value) pairs, expanding
// ${NAME} from earlier pairs and then the environment. A key may appear on
// several lines: every line is kept here, and the loaders take the last one.
Result<std::vector<std::pair<std::string, std::string>>> ParseEnvText(std::string_view text);
// The same pairs with the line number where each key was written.
struct EnvLine {
  std::string key;
  std::string value;
  int line = 0;
};
Result<std::vector<EnvLine>> ParseEnvLines(std::string_view text);
// Keys written on more than one line, in order of first appearance, with their lines.
std::vector<std::pair<std::string, std::vector<int>>> RepeatedKeys(const std::vector<EnvLine>& lines);
// Prints one WARN line per key the file writes more than once, naming the key and
// its lines (never a value): "main - <file> sets KEY on lines 3 and 9; the value of
// line 9 is used". Nothing for a file that is missing or does not parse.
void WarnRepeatedSettings(const std::string& filepath);

// Process-wide settings, written during start-up and read without locks afterwards.
struct Settings {
  std::string MAINHOST;
  int MAINPORT = 0;
  std::string MAINOS;
  std::string AVLOHOST;
  int AVLOPORT = 0;
  std::string KUBERNETES;
  std::string TORVADEBUG;
  std::string COMPRESSIONTYPE = "none";
  std::string LOGSENDTOEMAILS;
  std::string LOGSENDTOEMAILSSUBJECT;
  std::string LOGSENDTOEMAILFOOTER;
  std::string COMPANYNAME;
  std::string KAFKA_CONNECT_BOOTSTRAP_SERVERS;
  std::string LOGSTREAMTOPIC;
};
Settings& settings();
// COMPRESSIONTYPE is rewritten by streaming requests while other requests read it:
// after start-up it is read and written only through these two.
std::string CompressionType();
void SetCompressionType(const std::string& value);

}  // namespace core
