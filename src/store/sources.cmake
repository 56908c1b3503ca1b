# Sources of src/store (explicit list, no globbing).
list(APPEND AVLO_SOURCES
  # key database (kv/)
  src/store/kv/bucket.cpp
  src/store/kv/check.cpp
  src/store/kv/db.cpp
)

# Model-file envelope, algorithm records, info files and the database operation;
# crypto.cpp is the only OpenSSL user.
list(APPEND AVLO_SOURCES
  src/store/avlodb.cpp
  src/store/crypto.cpp
  src/store/envelope.cpp
  src/store/catalog.cpp
  src/store/model_folder.cpp
  src/store/records.cpp
  src/store/sealed_model.cpp
)

# Deployment: local copy and SFTP transfer (ssh_client.cpp is the only libssh user).
list(APPEND AVLO_SOURCES
  src/store/deploy.cpp
  src/store/ssh_client.cpp
)
