# Sources of src/stream (explicit list, no globbing). kafka_client.cpp is the only
# file that sees the Kafka client library.
list(APPEND AVLO_SOURCES
  src/stream/broker_config.cpp
  src/stream/kafka_client.cpp
  src/stream/producer.cpp
  src/stream/consumer.cpp
)
