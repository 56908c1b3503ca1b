#pragma once
// The serial record of a tree inside larger JSON documents (program and model
// files write it with core::JsonWriter and read it with nlohmann-json).
#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/json_writer.hpp"
#include "gp/op.hpp"

namespace gp::op {

// Writes {"type":...,"value":...,"operands":[...]} as the next value.
void WriteSerialOp(core::JsonWriter& w, const SerialOp& serial);
// Reads a serial record; missing members read as empty, wrongly typed ones fail.
core::Result<SerialOp> SerialOpFromJson(const nlohmann::json& j);

}  // namespace gp::op
