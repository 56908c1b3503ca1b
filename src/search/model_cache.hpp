#pragma once
// The model kinds keep their opened model files in a core::FileCache.
#include "core/file_cache.hpp"

namespace xgp {

template <class Model>
using ModelCache = core::FileCache<Model>;
using core::FileIdentity;
using core::IdentifyFile;

}  // namespace xgp
