#pragma once
// Deployment: the local deploy copy and the remote transfer over SFTP.
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace store {
// Copies a whole file (destination replaced atomically, 0644). "1" on success.
core::Result<std::string> Deploycopy(const std::string& src, const std::string& dst);
}  // namespace store

namespace store::avloftp {

struct Creds {
  std::string host;
  int port = 0;  // -1: the file could not be read
  std::string user;
  std::string password;
};

// Reads "FTPHost:", "FTPPort:", "FTPUser:", "FTPPass:" lines: a line counts for a
// name when it contains it; the value is the text between the first and second
// ":" (not trimmed); later lines win; a line without ":" is ignored.
Creds readcreds(const std::string& credsfile);
// The same rules on the file's text; nothing when a line is longer than 64 KiB.
std::optional<Creds> ParseCreds(std::string_view text);

// Sends the model file (sendinfo 0) or the info file (sendinfo 1) of algokey /
// modelkey from ./models to <remoteroot>/deploy (mode 2) or <remoteroot>/models (3).
// Answers the server's "host:port", or the failure's text (console line written).
core::Result<std::string> Sftplogin(const std::string& algokey, const std::string& modelkey, int deploytype,
                                    const std::string& remoteroot, const std::string& credsfile, int sendinfo);

}  // namespace store::avloftp
