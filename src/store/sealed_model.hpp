#pragma once
// Model files as every model kind keeps them: sealed in the envelope under the
// model passphrase, and opened models remembered by file identity.
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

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

// True when the model passphrase in effect (MODELPASSPHRASE in the environment)
// is the public one config/avlo.env ships.
bool ShippedPassphraseInUse();

// Opened models by path, checked against the file's identity on every lookup.
template <class Model>
using ModelCache = core::FileCache<Model>;

// The model file at path opened (OpenModel) and read by the kind's parser,
// parse(std::string plain) -> core::Result<Model>. A file that does not open is
// handed to failed(const core::Error&), which prints the kind's own line (or
// nothing), and its error is answered.
template <class Parse, class Failed>
auto ReadSealed(const std::string& path, Parse&& parse, Failed&& failed) -> std::invoke_result_t<Parse, std::string&&> {
  auto plain = OpenModel(path);
  if (!plain) {
    failed(plain.error());
    return std::unexpected(plain.error());
  }
  return parse(std::move(*plain));
}

// The model at path as Read (the kind's reader of a model file, path ->
// core::Result<Model>, printing the kind's own lines on failure) reads it,
// read again only when the file changed since: one cache per reader, shared by
// every prediction path of the kind. Failures pass through uncached.
//
// The caches are never destroyed: a model may hold a library's objects (the
// boosted kind's boosters) whose per-thread state the library may already have
// released when static objects are destroyed at exit, and freeing them then
// frees that state twice.
template <auto Read>
auto OpenCached(const std::string& path) {
  using Model = typename std::invoke_result_t<decltype(Read), const std::string&>::value_type;
  static auto* const cache = new ModelCache<Model>();
  return cache->Get(path, Read);
}

}  // namespace store
