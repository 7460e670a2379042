/*
 * Adds one decimal member through the caller's writer, which holds all state.
 */
#include "protocol_field.h"

namespace quorl {

void write_protocol_field(json::Writer& object, uint32_t protocol) { object.key("protocol").u64(protocol); }

}  // namespace quorl
