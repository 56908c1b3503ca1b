// The anomaly engine's readers of outside input; the first byte picks the reader: the
// training flags, the test flags, the event-data reader and the peer-group reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "anomaly/event_data.hpp"
#include "anomaly/flags.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 4) {
    case 0: (void)anomaly::peergroupanalysis::Getflagstraining(text, anomaly::peergroupanalysis::kNoTopicId); break;
    case 1: (void)anomaly::peergroupanalysis::Getflags(text, 7); break;
    case 2: (void)anomaly::parseanomalyjson(text, "fuzz"); break;
    default: {
      static const auto flags = anomaly::peergroupanalysis::Getflags(
          "complete=p50~riskscore=0.8~topic=amount,topictype=numeric,v1>100,sc>0.01~topic=city,topictype=string",
          anomaly::peergroupanalysis::kNoTopicId);
      if (flags) (void)anomaly::parsejsonpeers(text, flags->lists);
      break;
    }
  }
  return 0;
}
