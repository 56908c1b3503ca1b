/*
 * Wraps a libssh session and its SFTP channel in one connection object that uploads files and
 * describes remote files. Open sets the options, connects, refuses any host whose key is not
 * already in the known-hosts list, logs in by password and starts SFTP; only then does it hand
 * both handles to the connection. Each libssh handle is held by a unique_ptr with a deleter, so
 * every early return frees what was made so far. Errors come back as text built from the SFTP
 * status or the session's last error.
 */
#include "store/ssh_client.hpp"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "core/timefmt.hpp"

namespace store::avloftp {
namespace {

struct SessionDeleter {
  void operator()(ssh_session s) const {
    // Disconnects only a connected session, so a session that failed to connect is just freed.
    if (ssh_is_connected(s)) ssh_disconnect(s);
    ssh_free(s);
  }
};
struct SftpDeleter {
  void operator()(sftp_session s) const { sftp_free(s); }
};
struct FileDeleter {
  void operator()(sftp_file f) const { sftp_close(f); }
};
struct AttrDeleter {
  void operator()(sftp_attributes a) const { sftp_attributes_free(a); }
};

using SessionPtr = std::unique_ptr<ssh_session_struct, SessionDeleter>;
using SftpPtr = std::unique_ptr<sftp_session_struct, SftpDeleter>;

std::string SshError(ssh_session s, const std::string& what) {
  const char* e = ssh_get_error(s);
  return what + (e && *e ? std::string(": ") + e : std::string());
}

std::string SftpError(sftp_session s, ssh_session ssh, const std::string& what) {
  int code = sftp_get_error(s);
  const char* reason = "";
  // Known SFTP status codes get a fixed word; any other code, success included, falls back to the
  // SSH session's error text.
  switch (code) {
    case SSH_FX_NO_SUCH_FILE: reason = "no such file"; break;
    case SSH_FX_PERMISSION_DENIED: reason = "permission denied"; break;
    case SSH_FX_FAILURE: reason = "failure"; break;
    case SSH_FX_NO_SUCH_PATH: reason = "no such path"; break;
    case SSH_FX_FILE_ALREADY_EXISTS: reason = "file already exists"; break;
    case SSH_FX_WRITE_PROTECT: reason = "write protected"; break;
    case SSH_FX_NO_MEDIA: reason = "no media"; break;
    default: return SshError(ssh, what);
  }
  return what + ": " + reason;
}

}  // namespace

struct SftpConnection::Impl {
  SessionPtr ssh;
  SftpPtr sftp;
};

SftpConnection::SftpConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SftpConnection::~SftpConnection() {
  // The SFTP channel goes before the session it lives on.
  if (impl_) {
    impl_->sftp.reset();
    impl_->ssh.reset();
  }
}

core::Result<std::unique_ptr<SftpConnection>> SftpConnection::Open(const SshLogin& login) {
  SessionPtr ssh(ssh_new());
  if (!ssh) return core::Fail("ssh: cannot create session");
  unsigned int port = static_cast<unsigned int>(login.port);
  int verbosity = SSH_LOG_NOLOG;
  // With config processing off, no ssh config file can change host, port, user or keys; only the
  // login fields apply. The timeout is in seconds.
  bool process_config = false;
  long timeout = 30;
  ssh_options_set(ssh.get(), SSH_OPTIONS_HOST, login.host.c_str());
  ssh_options_set(ssh.get(), SSH_OPTIONS_PORT, &port);
  ssh_options_set(ssh.get(), SSH_OPTIONS_USER, login.user.c_str());
  ssh_options_set(ssh.get(), SSH_OPTIONS_LOG_VERBOSITY, &verbosity);
  ssh_options_set(ssh.get(), SSH_OPTIONS_PROCESS_CONFIG, &process_config);
  ssh_options_set(ssh.get(), SSH_OPTIONS_TIMEOUT, &timeout);
  if (!login.known_hosts.empty()) {
    // Only the named file is trusted: the system-wide list is replaced by it too.
    ssh_options_set(ssh.get(), SSH_OPTIONS_KNOWNHOSTS, login.known_hosts.c_str());
    ssh_options_set(ssh.get(), SSH_OPTIONS_GLOBAL_KNOWNHOSTS, login.known_hosts.c_str());
  }
  if (ssh_connect(ssh.get()) != SSH_OK) return core::Fail(SshError(ssh.get(), "ssh: connect"));

  // The host key is checked before the password is sent, and an unknown host is refused, not
  // added, so a host must already be in the known-hosts file.
  switch (ssh_session_is_known_server(ssh.get())) {
    case SSH_KNOWN_HOSTS_OK:
      break;
    case SSH_KNOWN_HOSTS_CHANGED:
      return core::Fail("ssh: host key for " + login.host + " has changed: possible man-in-the-middle, refusing");
    case SSH_KNOWN_HOSTS_OTHER:
      return core::Fail("ssh: host key type for " + login.host + " differs from the known one, refusing");
    case SSH_KNOWN_HOSTS_NOT_FOUND:
    case SSH_KNOWN_HOSTS_UNKNOWN:
      return core::Fail("ssh: knownhosts: key is unknown for " + login.host + ", refusing");
    default:
      return core::Fail(SshError(ssh.get(), "ssh: cannot check the host key"));
  }

  if (ssh_userauth_password(ssh.get(), nullptr, login.password.c_str()) != SSH_AUTH_SUCCESS) {
    return core::Fail(SshError(ssh.get(), "ssh: unable to authenticate user " + login.user));
  }
  // On the failures below, sftp is destroyed before ssh because it is declared later in the
  // function.
  SftpPtr sftp(sftp_new(ssh.get()));
  if (!sftp) return core::Fail(SshError(ssh.get(), "sftp: cannot open channel"));
  if (sftp_init(sftp.get()) != SSH_OK) return core::Fail(SshError(ssh.get(), "sftp: cannot start subsystem"));

  auto impl = std::make_unique<Impl>();
  impl->ssh = std::move(ssh);
  impl->sftp = std::move(sftp);
  return std::unique_ptr<SftpConnection>(new SftpConnection(std::move(impl)));
}

core::Result<void> SftpConnection::WriteFile(const std::string& remote_path, std::string_view bytes) {
  std::unique_ptr<sftp_file_struct, FileDeleter> f(
      sftp_open(impl_->sftp.get(), remote_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644));
  if (!f) return core::Fail(SftpError(impl_->sftp.get(), impl_->ssh.get(), "open " + remote_path));
  // OpenSSH drops the channel on very large single writes: 32 KiB at a time.
  constexpr size_t kChunk = 32 * 1024;
  size_t off = 0;
  while (off < bytes.size()) {
    size_t n = std::min(kChunk, bytes.size() - off);
    ssize_t w = sftp_write(f.get(), bytes.data() + off, n);
    if (w < 0) return core::Fail(SftpError(impl_->sftp.get(), impl_->ssh.get(), "write " + remote_path));
    // sftp_write may accept fewer bytes than asked, so the offset advances by what was written.
    off += static_cast<size_t>(w);
  }
  // release() hands the handle to this close so the deleter does not close it again; a failing
  // close is reported as a failed write.
  if (sftp_close(f.release()) != SSH_OK) {
    return core::Fail(SftpError(impl_->sftp.get(), impl_->ssh.get(), "close " + remote_path));
  }
  return {};
}

core::Result<std::string> SftpConnection::Details(const std::string& remote_path) {
  std::unique_ptr<sftp_attributes_struct, AttrDeleter> a(sftp_stat(impl_->sftp.get(), remote_path.c_str()));
  if (!a) return core::Fail(SftpError(impl_->sftp.get(), impl_->ssh.get(), "stat " + remote_path));
  auto slash = remote_path.rfind('/');
  std::string name = slash == std::string::npos ? remote_path : remote_path.substr(slash + 1);
  char mode[16];
  // Only the permission bits are shown, as four octal digits: a regular file with mode 0100644
  // prints "0644".
  std::snprintf(mode, sizeof mode, "%04o", a->permissions & 07777);
  // mtime is whole seconds since the Unix epoch.
  auto mtime = std::chrono::system_clock::time_point(std::chrono::seconds(a->mtime));
  return "name=" + name + " size=" + std::to_string(a->size) + " mode=" + mode + " modified=" + core::Rfc3339(mtime);
}

}  // namespace store::avloftp
