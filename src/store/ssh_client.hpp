#pragma once
// SSH/SFTP client: password login with the server's host key checked against a
// known-hosts file, whole-file create-and-write, remote file details. Our own types
// only; the library stays inside ssh_client.cpp.
#include <memory>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace store::avloftp {

struct SshLogin {
  std::string host;
  int port = 22;
  std::string user;
  std::string password;     // never printed
  std::string known_hosts;  // "" = the user's standard known-hosts file
};

class SftpConnection {
 public:
  // Connects, checks the host key, logs in and opens the SFTP channel. An unknown
  // or changed host key refuses the connection before anything is sent.
  static core::Result<std::unique_ptr<SftpConnection>> Open(const SshLogin& login);
  ~SftpConnection();
  SftpConnection(const SftpConnection&) = delete;
  SftpConnection& operator=(const SftpConnection&) = delete;

  // Creates or truncates the remote file and writes all bytes (chunks of 32 KiB).
  core::Result<void> WriteFile(const std::string& remote_path, std::string_view bytes);
  // "name=<n> size=<bytes> mode=<octal> modified=<RFC 3339>".
  core::Result<std::string> Details(const std::string& remote_path);

  struct Impl;

 private:
  explicit SftpConnection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace store::avloftp
