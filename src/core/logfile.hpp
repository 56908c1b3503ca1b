#pragma once
// The append-per-line log file and the JSON log message.
#include <string>
#include <string_view>

namespace core {

inline constexpr const char* kLogFilePath = "./avlologs/avlologs.txt";

// Appends "[<long time>] INFO [<msg>]" to the log file (one open/write/close per line).
void Writeavlologs(std::string_view msg);

// {"MESSAGE":...,"SERVICE":"AVLO","HOST":...,"PORT":n,"KAFKA_CONNECT_BOOTSTRAP_SERVERS":...}
// The texts are escaped (quote, backslash, control characters only), so the
// message is always valid JSON and ordinary lines keep their form.
std::string JsonLogMessage(std::string_view console_line, std::string_view host, long long port,
                           std::string_view brokers);

}  // namespace core
