// The stream readers of broker messages; the first byte picks the reader: the lenient
// reader of the consumer's texts (parts separated by 0x1f), whose object then goes
// through the anomaly endpoints' event-data reader, and the training-data message
// that becomes a CSV file (written in a scratch folder, on /dev/shm where there is
// one, so that its sync costs little).
// With bit 0x40 of the first byte the next two bytes give a nesting depth (up to
// 262,140 levels) and the rest of the input is wrapped in that many arrays inside a
// training-data message: as a field's "Values", or (bit 0x80) inside the JSON text
// of a "TrainingData" array, which the readers parse a second time.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "anomaly/event_data.hpp"
#include "torva/torvatraining.hpp"

namespace {
std::string scratch;
void RemoveScratch() {
  std::error_code ec;
  std::filesystem::remove_all(scratch, ec);
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string base = std::filesystem::exists("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path().string();
  scratch = base + "/avlo-fuzz-stream.XXXXXX";
  if (::mkdtemp(scratch.data()) == nullptr || ::chdir(scratch.c_str()) != 0) std::abort();
  std::atexit(RemoveScratch);
  return 0;
}

namespace {
std::string Nested(std::string_view rest, bool inside_text) {
  if (rest.size() < 2) return std::string(rest);
  const auto byte = [&](size_t i) { return static_cast<size_t>(static_cast<unsigned char>(rest[i])); };
  const size_t depth = (byte(0) | byte(1) << 8) * 4;
  const std::string wrapped = std::string(depth, '[') + std::string(rest.substr(2)) + std::string(depth, ']');
  if (inside_text) return R"({"RowsAlignedData":[{"Kafkakey":"k","TrainingData":")" + wrapped + R"("}]})";
  return R"({"RowsAlignedData":[{"TrainingData":[{"Independentvariable":"a","Values":)" + wrapped + "}]}]}";
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 0x40) text = Nested(text, data[0] & 0x80);
  if (data[0] % 2 == 0) {
    std::vector<std::string> parts;
    std::string_view rest = text;
    for (;;) {
      size_t cut = rest.find('\x1f');
      parts.emplace_back(rest.substr(0, cut));
      if (cut == std::string_view::npos) break;
      rest.remove_prefix(cut + 1);
    }
    if (auto object = torva::LenientObject(parts))
      if (auto events = anomaly::parseanomalyjson(*object, "fuzz")) (void)anomaly::checkanomalymap(events->fields);
  } else {
    const int topicid = data[0] % 4 == 1 ? -999 : 3;
    auto parsed = torva::parsejson(text, "fuzz", topicid, "data");
    // A refused message writes nothing.
    std::error_code ec;
    if (parsed) std::filesystem::remove(parsed->path, ec);
  }
  return 0;
}
