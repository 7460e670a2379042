#pragma once
// Binary form of a `ChangeToken` (the parse cache and the source snapshot
// files both write it): u32 form number, then 0 `Metadata` a u64 value, or
// 1 `ContentSha256` the 32 digest bytes without a length.

#include <cstddef>
#include <string>

#include "bytes.h"
#include "fs/file_identity.h"

namespace quorl {

inline constexpr size_t METADATA_TOKEN_LEN = 12;
inline constexpr size_t CONTENT_SHA256_TOKEN_LEN = 36;

inline size_t serialized_change_token_len(const ChangeToken& t) {
  return t.form == ChangeToken::Form::Metadata ? METADATA_TOKEN_LEN : CONTENT_SHA256_TOKEN_LEN;
}

void serialize_change_token(std::string& out, const ChangeToken& token);
// Reads one token; a form number other than 0 or 1 is `invalid_variant`.
ChangeToken read_change_token(ByteReader& r);

}  // namespace quorl
