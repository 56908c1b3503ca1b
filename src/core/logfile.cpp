/*
 * Appends timestamped INFO lines to the log file and reports failures on the console. Also builds
 * a one-line JSON log record from a console line, host, port and broker list.
 */
#include "core/logfile.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/console.hpp"
#include "core/json_writer.hpp"
#include "core/timefmt.hpp"

namespace core {

void Writeavlologs(std::string_view msg) {
  std::string line = "[" + LongTime() + "] INFO [" + std::string(msg) + "]\n";
  // Opened on each call with O_APPEND, so each line is written at the current end of the file.
  int fd = ::open(kLogFilePath, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) ConsoleRaw(std::string("ERROR: Cannot write to file: ") + kLogFilePath + ":," + std::strerror(errno) + "\n");
  ssize_t n = fd < 0 ? -1 : ::write(fd, line.data(), line.size());
  if (n < 0) {
    // When open failed, both messages print, the second with EBADF's text.
    int e = fd < 0 ? EBADF : errno;
    ConsoleRaw(std::string("ERROR: Cannot write to file: ") + kLogFilePath + "," + std::strerror(e) + "\n");
  }
  if (fd >= 0) ::close(fd);
}

std::string JsonLogMessage(std::string_view console_line, std::string_view host, long long port,
                           std::string_view brokers) {
  std::string out = "{\"MESSAGE\":\"";
  // The JSON is built by hand, so each text value is escaped to keep quotes, backslashes and
  // control bytes from breaking the record.
  JsonEscapePlain(out, console_line);
  out += "\",\"SERVICE\":\"AVLO\",\"HOST\":\"";
  JsonEscapePlain(out, host);
  out += "\",\"PORT\":" + std::to_string(port) + ",\"KAFKA_CONNECT_BOOTSTRAP_SERVERS\":\"";
  JsonEscapePlain(out, brokers);
  out += "\"}";
  return out;
}

}  // namespace core
