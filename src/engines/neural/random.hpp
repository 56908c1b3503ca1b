#pragma once
// The random draws the network library needs: weights, splits and shuffles.
//
// The library never owns a generator: the caller hands in the server's one
// generator (core/rng.hpp); tests hand in a seeded one so results repeat.
#include "core/rng.hpp"

namespace engines::deep {

using Rng = core::Rng;

}  // namespace engines::deep
