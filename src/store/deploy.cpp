/*
 * Deploys model and info files: Deploycopy makes a local copy through an atomic write, and
 * Sftplogin sends one file to a remote machine over SFTP. Sftplogin reads the credentials through
 * readcreds and ParseCreds, opens an SftpConnection, then hands the open connection to storesftp,
 * which picks the local and remote paths and calls Send for the transfer. Failures travel back as
 * plain text from Send and storesftp and as core::Result errors from the public calls, and each is
 * also written to the console.
 */
#include "store/deploy.hpp"

#include <unistd.h>

#include <climits>
#include <fstream>

#include "core/atomic_file.hpp"
#include "core/console.hpp"
#include "core/settings.hpp"
#include "store/ssh_client.hpp"
#include "store/model_folder.hpp"

namespace store {

// Reads src whole, then replaces dst atomically with mode 0644; a read failure is only a console
// warning while a write failure is an error line, and both return the underlying error unchanged.
core::Result<std::string> Deploycopy(const std::string& src, const std::string& dst) {
  auto bytes = core::ReadFile(src);
  if (!bytes) {
    core::Warn("Deploycopy Algoutils - " + bytes.error().message, core::TimeForm::Short);
    return std::unexpected(bytes.error());
  }
  auto w = core::WriteFileAtomic(dst, *bytes, 0644);
  if (!w) {
    core::Err("Deploycopy Algoutils - " + w.error().message, core::TimeForm::Short);
    return std::unexpected(w.error());
  }
  // The success value is the fixed text "1", not the destination path.
  return "1";
}

}  // namespace store

namespace store::avloftp {
namespace {

constexpr core::TimeForm kShort = core::TimeForm::Short;

// Strict decimal: anything that is not a whole number reads as 0.
int ParsePort(const std::string& s) {
  if (s.empty()) return 0;
  // One leading sign is accepted: "-5" gives -5 and "+22" gives 22, while "+" or "-" alone has no
  // digits and gives 0.
  size_t i = (s[0] == '+' || s[0] == '-') ? 1 : 0;
  if (i == s.size()) return 0;
  long long v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return 0;
    v = v * 10 + (s[i] - '0');
    // Checked after every digit, so v never passes INT_MAX by more than one digit step and cannot
    // overflow long long; "2147483648" gives 0. No port range is enforced: "70000" comes back as
    // is.
    if (v > INT_MAX) return 0;
  }
  return static_cast<int>(s[0] == '-' ? -v : v);
}

// Only the local read and the remote write decide the result; a failing Details lookup is logged
// and the details line is printed with an empty value. Returns the error text, or nothing on
// success.
std::optional<std::string> Send(SftpConnection& c, const std::string& local, const std::string& remote,
                                const char* details_prefix) {
  auto bytes = core::ReadFile(local);
  if (!bytes) {
    core::Err("storesftp avloftp " + bytes.error().message, kShort);
    return bytes.error().message;
  }
  if (auto w = c.WriteFile(remote, *bytes); !w) {
    core::Err("storesftp avloftp " + w.error().message, kShort);
    return w.error().message;
  }
  auto d = c.Details(remote);
  if (!d) core::Err("storesftp avloftp " + d.error().message, kShort);
  core::Info(std::string(details_prefix) + "Checking Remote File Details: " + (d ? *d : std::string()) + "\n", kShort);
  return std::nullopt;
}

// Transfers one file over an open channel; returns the error text on failure.
std::optional<std::string> storesftp(const std::string& algokey, const std::string& modelkey, int deploytype,
                                     const std::string& remoteroot, SftpConnection& conn, int sendinfo) {
  const std::string m = store::DefaultModelsFolder();
  const std::string local_model = store::ModelPath(modelkey, 0, m);
  const std::string local_info = store::InfoPath(m, algokey);
  const std::string local_infow = store::InfoFallbackPath(m, algokey);
  // The remote machine keeps the same layout under its root folder.
  const std::string remote = deploytype == 2   ? store::DeployFolder(remoteroot)
                             : deploytype == 3 ? store::ModelsFolderUnder(remoteroot)
                                               : std::string();
  // With a deploytype other than 2 or 3, remote stays empty and the three remote paths are left as
  // empty strings.
  std::string remote_model, remote_info, remote_infow;
  if (!remote.empty()) {
    remote_model = store::ModelPath(modelkey, 0, remote);
    remote_info = store::InfoPath(remote, algokey);
    remote_infow = store::InfoFallbackPath(remote, algokey);
  }
  core::Info("storesftp avloftp", kShort);
  core::Info("storesftp avloftp Atempting to Transfer " + local_model + " To " + remote_model + "\n", kShort);
  // sendinfo 0 sends only the model file, sendinfo 1 only the info file; any other value transfers
  // nothing and still returns success.
  if (sendinfo == 0) {
    if (auto e = Send(conn, local_model, remote_model, "storesftp avloftp ")) return e;
    return std::nullopt;
  }
  if (sendinfo == 1) {
    // The info file is read here only to learn whether it is readable; when it is not, the
    // fallback info file is sent to the fallback remote path instead.
    auto info = core::ReadFile(local_info);
    if (!info) {
      core::Err("storesftp avloftp " + info.error().message, kShort);
      if (auto e = Send(conn, local_infow, remote_infow, "storesftp avloftp - ")) return e;
    } else if (auto e = Send(conn, local_info, remote_info, "storesftp avloftp - ")) {
      return e;
    }
    core::Info("storesftp avloftp Files successfully and securely transfered", kShort);
  }
  return std::nullopt;
}

}  // namespace

// Splits on '\n' and drops one trailing '\r'; a line over 64 KiB, measured before that '\r' goes,
// rejects the whole text. Names are matched anywhere in the line, so one line can set several
// fields. Example: "FTPPort: 22" gives port_text " 22", and the leading space makes ParsePort
// return 0.
std::optional<Creds> ParseCreds(std::string_view text) {
  Creds c;
  std::string port_text;
  constexpr size_t kMaxLine = 64 * 1024;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.size() > kMaxLine) return std::nullopt;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto first = line.find(':');
    if (first == std::string_view::npos) continue;  // names a setting but carries no value
    auto second = line.find(':', first + 1);
    // With no second ':' the value runs to the end of the line: both "FTPUser:a:b" and "FTPUser:a"
    // give "a".
    std::string value(line.substr(first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1));
    if (line.find("FTPHost") != std::string_view::npos) c.host = value;
    if (line.find("FTPPort") != std::string_view::npos) port_text = value;
    if (line.find("FTPUser") != std::string_view::npos) c.user = value;
    if (line.find("FTPPass") != std::string_view::npos) c.password = value;
  }
  // With no FTPPort line port_text stays empty and the port is 0.
  c.port = ParsePort(port_text);
  return c;
}

// Every failure returns a Creds whose port is -1, the value Sftplogin tests for; its other fields
// stay empty.
Creds readcreds(const std::string& credsfile) {
  core::Info("readcreds avloftp", kShort);
  Creds failed;
  failed.port = -1;
  std::ifstream in(credsfile, std::ios::binary);
  if (!in) {
    core::Err("readcreds avloftp - ERROR: cannot read credentials file: " + credsfile + "\n", kShort);
    return failed;
  }
  // A credentials file is a few short lines; reading stops well before a device or a
  // huge file could exhaust memory.
  constexpr std::streamsize kMaxFile = 1 << 20;
  // One byte past the limit is read so that a file of exactly 1 MiB passes while a longer one
  // shows up in gcount and is rejected.
  std::string text(static_cast<size_t>(kMaxFile) + 1, '\0');
  in.read(text.data(), kMaxFile + 1);
  text.resize(static_cast<size_t>(in.gcount()));
  std::optional<Creds> c;
  // Only bad() is checked: a file shorter than the buffer sets eof and fail during read, which is
  // the normal case here.
  if (!in.bad() && text.size() <= static_cast<size_t>(kMaxFile)) c = ParseCreds(text);
  if (!c) {
    core::Err("readcreds avloftp - ERROR: cannot read ftp credential file: " + credsfile, kShort);
    return failed;
  }
  return *c;
}

core::Result<std::string> Sftplogin(const std::string& algokey, const std::string& modelkey, int deploytype,
                                    const std::string& remoteroot, const std::string& credsfile, int sendinfo) {
  Creds c = readcreds(credsfile);
  core::Info("Sftplogin avloftp", kShort);
  if (c.port == -1) {
    core::Err("Sftplogin avloftp cannot make FTP conenction", kShort);
    return core::Fail("ERROR: Cannot make FTP connection. Check credentials.");
  }
  std::string address = c.host + ":" + std::to_string(c.port);
  core::Info("Sftplogin avloftp Making FTP conenction", kShort);
  // A failed settings lookup ("ERROR") is never taken as a file name.
  auto kh = core::EnvLookup("SFTPKNOWNHOSTS");
  // An empty known-hosts path is passed on when SFTPKNOWNHOSTS cannot be looked up.
  SshLogin login{c.host, c.port, c.user, c.password, kh ? *kh : std::string()};
  auto conn = SftpConnection::Open(login);
  if (!conn) {
    core::Err("Sftplogin avloftp - " + conn.error().message, kShort);
    return std::unexpected(conn.error());
  }
  // storesftp's error text becomes the failure message; on success the host:port text built above
  // is returned.
  if (auto e = storesftp(algokey, modelkey, deploytype, remoteroot, **conn, sendinfo)) {
    core::Err("Sftplogin avloftp - " + *e, kShort);
    return core::Fail(std::move(*e));
  }
  return address;
}

}  // namespace store::avloftp
