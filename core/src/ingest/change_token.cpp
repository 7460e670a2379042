/*
 * Writer and reader mirror each other field by field, so both must change together.
 */
#include "ingest/change_token.h"

namespace quorl {

void serialize_change_token(std::string& out, const ChangeToken& token) {
  if (token.form == ChangeToken::Form::Metadata) {
    put_u32(out, 0);
    // 4 + 8 bytes, which has to match METADATA_TOKEN_LEN.
    put_u64(out, token.metadata);
  } else {
    put_u32(out, 1);
    put_bytes(out, token.sha256);
  }
}

ChangeToken read_change_token(ByteReader& r) {
  if (r.variant(2) == 0) return ChangeToken::from_metadata(r.u64());
  return ChangeToken::from_sha256(r.array<32>());
}

}  // namespace quorl
