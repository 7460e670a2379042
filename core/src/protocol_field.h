#pragma once
// The "protocol" member of the engine's JSON replies on standard output
// (boundary-rank, the fallback event scan): written first, so that a front
// end can check the version before it reads anything else.

#include <cstdint>

#include "json/writer.h"

namespace quorl {

// Writes the member "protocol" with `protocol` in decimal into the object that
// `object` is writing, after a comma when members came before it.
void write_protocol_field(json::Writer& object, uint32_t protocol);

}  // namespace quorl
