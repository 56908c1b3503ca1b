#pragma once
// Model files as every model kind keeps them: sealed in the envelope under the
// model passphrase, and opened models remembered by file identity.
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/file_cache.hpp"

namespace store {

// Seals plain into the model file at path (replaced atomically) under the
// model passphrase. Fails when the passphrase cannot be read or the envelope
// cannot be written.
core::Result<void> SealModel(const std::string& path, std::string_view plain);

// Opens the model file at path under the model passphrase. Fails when the
// passphrase or the file cannot be read (the envelope prints its line for the
// file); content that does not open comes back empty, as the envelope answers.
// Content nested deeper than core::kMaxStoredNesting is refused.
core::Result<std::string> OpenModel(const std::string& path);

// Opened models by path, checked against the file's identity on every lookup.
template <class Model>
using ModelCache = core::FileCache<Model>;

}  // namespace store
