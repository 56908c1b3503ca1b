/*
 * Reads KEY=value settings text, expands references in it, and either loads the values into the
 * process environment or returns them without loading. ParseEnvLines parses with Expand,
 * ParseEnvText and RepeatedKeys reshape its result, and ReadEnvFile feeds both lookups, which then
 * consult the environment. Environment reads and writes here are serialised by EnvMutex, while the
 * compression type has a lock of its own.
 */
#include "core/settings.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>

#include "core/console.hpp"

namespace core {
namespace {

// setenv and getenv are not safe against each other across threads; every access
// to the process environment made by AVLO goes through this lock.
std::mutex& EnvMutex() {
  static std::mutex m;
  return m;
}

// Strips spaces, tabs and carriage returns at both ends only, so a file with CRLF line ends parses
// like one with LF.
std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\r')) ++b;
  while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\r')) --e;
  return std::string(s.substr(b, e - b));
}

bool ValidKey(const std::string& k) {
  if (k.empty()) return false;
  for (char c : k) {
    // Keys allow letters, digits, underscore, dot and hyphen; anything else, such as an inner
    // space, fails the whole text.
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '-')) return false;
  }
  return true;
}

// Takes no lock itself; GetEnv and the loaders call it with EnvMutex held. An unset variable reads
// as "".
std::string GetEnvLocked(const std::string& key) {
  const char* v = std::getenv(key.c_str());
  return v ? v : "";
}

// Expands ${NAME} (and $NAME) from the pairs read so far, then the environment.
std::string Expand(const std::string& v, const std::vector<std::pair<std::string, std::string>>& seen) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    // A backslash before '$' yields a literal '$' with no expansion; double-quoted values reach
    // here with their \$ still escaped for this.
    if (v[i] == '\\' && i + 1 < v.size() && v[i + 1] == '$') {
      out += '$';
      ++i;
      continue;
    }
    if (v[i] != '$' || i + 1 >= v.size()) {
      out += v[i];
      continue;
    }
    std::string name;
    size_t j = i + 1;
    if (v[j] == '{') {
      auto close = v.find('}', j);
      // With no closing brace the '$' is copied, and the '{' and the rest follow as plain text.
      if (close == std::string::npos) {
        out += v[i];
        continue;
      }
      name = v.substr(j + 1, close - j - 1);
      i = close;
    } else {
      while (j < v.size() && (std::isalnum(static_cast<unsigned char>(v[j])) || v[j] == '_')) name += v[j++];
      if (name.empty()) {
        out += v[i];
        continue;
      }
      i = j - 1;
    }
    std::string value;
    bool found = false;
    // Newest pair first, so a key assigned twice expands to its latest value so far; a name
    // neither read nor set expands to "".
    for (auto it = seen.rbegin(); it != seen.rend(); ++it) {
      if (it->first == name) {
        value = it->second;
        found = true;
        break;
      }
    }
    if (!found) value = GetEnvLocked(name);
    out += value;
  }
  return out;
}

}  // namespace

Result<std::vector<EnvLine>> ParseEnvLines(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::vector<EnvLine> lines;
  std::string all(text);
  size_t pos = 0;
  int lineno = 0;
  // pos moves one past the end after the last line, so text ending in a newline yields one final
  // empty line, which is skipped.
  while (pos <= all.size()) {
    size_t nl = all.find('\n', pos);
    std::string line = all.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
    pos = nl == std::string::npos ? all.size() + 1 : nl + 1;
    ++lineno;
    std::string t = Trim(line);
    if (t.empty() || t[0] == '#') continue;
    if (t.rfind("export ", 0) == 0 || t.rfind("export\t", 0) == 0) t = Trim(t.substr(7));
    auto eq = t.find('=');
    // One malformed line fails the whole text; no pairs are returned.
    if (eq == std::string::npos) return Fail("unexpected character in line " + std::to_string(lineno) + ": no '=' found");
    // Kept before a multi-line quoted value advances lineno, so the recorded line is the one where
    // the key is written.
    const int keyline = lineno;
    std::string key = Trim(t.substr(0, eq));
    if (!ValidKey(key)) return Fail("invalid key \"" + key + "\" in line " + std::to_string(lineno));
    std::string rest = Trim(t.substr(eq + 1));
    std::string value;
    if (!rest.empty() && (rest[0] == '\'' || rest[0] == '"')) {
      char q = rest[0];
      // A quoted value may span lines until its closing quote.
      std::string body = rest.substr(1);
      size_t close;
      while (true) {
        close = std::string::npos;
        for (size_t i = 0; i < body.size(); ++i) {
          // Inside double quotes a backslash skips the next character, so \" does not close the
          // value.
          if (q == '"' && body[i] == '\\') {
            ++i;
            continue;
          }
          if (body[i] == q) {
            close = i;
            break;
          }
        }
        // Stops at a closing quote or at the end of the text; otherwise the next physical line is
        // joined with a newline and searched again. Text after the closing quote is dropped.
        if (close != std::string::npos || pos > all.size()) break;
        size_t nl2 = all.find('\n', pos);
        body += "\n" + all.substr(pos, nl2 == std::string::npos ? std::string::npos : nl2 - pos);
        pos = nl2 == std::string::npos ? all.size() + 1 : nl2 + 1;
        ++lineno;
      }
      if (close == std::string::npos) return Fail("unterminated quoted value for key \"" + key + "\"");
      std::string raw = body.substr(0, close);
      // Single-quoted values are taken literally: no escapes and no expansion.
      if (q == '\'') {
        value = raw;
      } else {
        for (size_t i = 0; i < raw.size(); ++i) {
          if (raw[i] == '\\' && i + 1 < raw.size()) {
            char c = raw[++i];
            switch (c) {
              case 'n': value += '\n'; break;
              case 'r': value += '\r'; break;
              case 't': value += '\t'; break;
              case '$': value += "\\$"; break;  // kept escaped for Expand
              // Any other escaped character stands for itself, e.g. \" gives ".
              default: value += c;
            }
          } else {
            value += raw[i];
          }
        }
        value = Expand(value, pairs);
      }
    } else {
      // Unquoted: an inline comment starts at " #".
      auto hash = rest.find(" #");
      if (hash != std::string::npos) rest = Trim(rest.substr(0, hash));
      value = Expand(rest, pairs);
    }
    // Recorded after expansion, so later lines that reference this key see the expanded value.
    pairs.emplace_back(key, value);
    lines.push_back({key, value, keyline});
  }
  return lines;
}

Result<std::vector<std::pair<std::string, std::string>>> ParseEnvText(std::string_view text) {
  auto lines = ParseEnvLines(text);
  if (!lines) return std::unexpected(lines.error());
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(lines->size());
  for (auto& l : *lines) pairs.emplace_back(std::move(l.key), std::move(l.value));
  return pairs;
}

std::vector<std::pair<std::string, std::vector<int>>> RepeatedKeys(const std::vector<EnvLine>& lines) {
  std::vector<std::pair<std::string, std::vector<int>>> out;
  for (const EnvLine& l : lines) {
    // Linear search keeps keys in order of first appearance.
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == l.key; });
    if (it == out.end()) {
      out.push_back({l.key, {l.line}});
    } else {
      it->second.push_back(l.line);
    }
  }
  std::erase_if(out, [](const auto& e) { return e.second.size() < 2; });
  return out;
}

std::string GetEnv(const std::string& key) {
  std::lock_guard<std::mutex> lock(EnvMutex());
  return GetEnvLocked(key);
}

void SetEnv(const std::string& key, const std::string& value, bool overwrite) {
  std::lock_guard<std::mutex> lock(EnvMutex());
  ::setenv(key.c_str(), value.c_str(), overwrite ? 1 : 0);
}

namespace {

// Reads and parses a settings file, printing the reader's lines.
Result<std::vector<std::pair<std::string, std::string>>> ReadEnvFile(const std::string& filepath) {
  std::string text;
  std::string error;
  {
    // Binary mode keeps the bytes as written; Trim later removes carriage returns.
    std::ifstream in(filepath, std::ios::binary);
    if (!in) {
      error = "open " + filepath + ": no such file or directory";
    } else {
      std::ostringstream ss;
      ss << in.rdbuf();
      text = ss.str();
    }
  }
  // Printed on every call, before the outcome is known.
  Info("EnvVariable", TimeForm::Short);
  if (!error.empty()) {
    Err("EnvVariable - " + error, TimeForm::Short);
    return Fail(error);
  }
  // Held during parsing because Expand reads the environment.
  std::lock_guard<std::mutex> lock(EnvMutex());
  auto pairs = ParseEnvText(text);
  if (!pairs) Err("EnvVariable - " + pairs.error().message, TimeForm::Short);
  return pairs;
}

}  // namespace

Result<std::string> EnvLookup(const std::string& key, const std::string& filepath) {
  auto pairs = ReadEnvFile(filepath);
  if (!pairs) return std::unexpected(pairs.error());
  std::lock_guard<std::mutex> lock(EnvMutex());
  // Last line first: a key written twice takes its last value, and a variable
  // already in the environment still wins over every line.
  for (auto it = pairs->rbegin(); it != pairs->rend(); ++it) ::setenv(it->first.c_str(), it->second.c_str(), 0);
  return GetEnvLocked(key);
}

Result<std::string> EnvLookupFileOnly(const std::string& key, const std::string& filepath) {
  auto pairs = ReadEnvFile(filepath);
  if (!pairs) return std::unexpected(pairs.error());
  std::lock_guard<std::mutex> lock(EnvMutex());
  // The environment wins over the file, whose values are never written to it.
  if (const char* v = std::getenv(key.c_str())) return std::string(v);
  for (auto it = pairs->rbegin(); it != pairs->rend(); ++it)
    if (it->first == key) return it->second;  // the last assignment, as when loading
  return std::string();
}

std::string EnvVariableFileOnly(const std::string& key, const std::string& filepath) {
  auto v = EnvLookupFileOnly(key, filepath);
  return v ? *v : "ERROR";
}

std::string EnvVariable(const std::string& key, const std::string& filepath) {
  auto v = EnvLookup(key, filepath);
  return v ? *v : "ERROR";
}

void WarnRepeatedSettings(const std::string& filepath) {
  std::ifstream in(filepath, std::ios::binary);
  if (!in) return;
  std::ostringstream ss;
  ss << in.rdbuf();
  auto lines = ParseEnvLines(ss.str());
  if (!lines) return;  // the loader reports an unreadable file itself
  for (const auto& [key, at] : RepeatedKeys(*lines)) {
    std::string numbers;
    for (std::size_t i = 0; i < at.size(); ++i) {
      // Joins line numbers with commas and a final "and": {2, 4, 7} gives "2, 4 and 7".
      numbers += (i == 0 ? "" : i + 1 == at.size() ? " and " : ", ") + std::to_string(at[i]);
    }
    Warn("main - " + filepath + " sets " + key + " on lines " + numbers + "; the value of line " +
         std::to_string(at.back()) + " is used");
  }
}

Settings& settings() {
  // Constructed on first call and shared by the whole process.
  static Settings s;
  return s;
}

namespace {
std::mutex& CompressionMutex() {
  static std::mutex m;
  return m;
}
}  // namespace

std::string CompressionType() {
  std::lock_guard<std::mutex> lock(CompressionMutex());
  // Returns a copy, so a later SetCompressionType does not change the caller's text.
  return settings().COMPRESSIONTYPE;
}

void SetCompressionType(const std::string& value) {
  std::lock_guard<std::mutex> lock(CompressionMutex());
  settings().COMPRESSIONTYPE = value;
}

}  // namespace core
